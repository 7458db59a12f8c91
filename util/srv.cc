// SRV lookups (RFC 2782): the answer's records ordered by priority, and
// within a priority by a weighted random choice.
#include <arpa/nameser.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <unistd.h>

#include "dns-answer.h"
#include "srv.h"

namespace {

// Size of the answer buffer; a longer answer counts as a failed query.
constexpr int kAnswerSize = 2048;
// A record's header after its owner name (type, class, TTL, length) and
// the three SRV numbers.
constexpr size_t kMinRecord = 16;

int priosort(const void *a, const void *b) {
  const auto *sa = static_cast<const srventry *>(a);
  const auto *sb = static_cast<const srventry *>(b);
  return static_cast<int>(sa->priority) - static_cast<int>(sb->priority);
}

void swap_entries(srventry *list, int i, int j) {
  if (i != j) {
    const srventry tmp = list[i];
    list[i] = list[j];
    list[j] = tmp;
  }
}

// Reads the answer's SRV records into a new array; 0 for no service, -1 for
// a malformed answer.
int parse_answer(const byte *answer, size_t len, srventry **r_list) {
  dns_header hdr;
  dns_cursor c = dns_open_answer(answer, len, &hdr);
  if (hdr.rcode || !hdr.ancount) {
    return 0;
  }
  if (!c.skip_name() || !c.skip(4)) {
    return -1;
  }
  srventry *list = nullptr;
  int count = 0;
  for (unsigned n = hdr.ancount; n && c.left(); n--) {
    auto *grown = static_cast<srventry *>(std::realloc(list, (count + 1) * sizeof *list));
    if (!grown) {
      std::free(list);
      return -1;
    }
    list = grown;
    srventry *e = &list[count];
    std::memset(e, 0, sizeof *e);
    unsigned type, cls, dlen, prio, weight, port;
    if (!c.skip_name() || c.left() < kMinRecord || !c.get_u16(&type) || !c.get_u16(&cls) || type != T_SRV ||
        cls != C_IN || !c.skip(4) || !c.get_u16(&dlen) || !c.get_u16(&prio) || !c.get_u16(&weight) ||
        !c.get_u16(&port)) {
      std::free(list);
      return -1;
    }
    e->priority = static_cast<u16>(prio);
    e->weight = static_cast<u16>(weight);
    e->port = static_cast<u16>(port);
    const int n_target = c.expand_name(e->target, sizeof e->target);
    if (n_target < 0) {
      std::free(list);
      return -1;
    }
    if (!e->target[0]) {  // the root target: the service is not offered
      std::free(list);
      return 0;
    }
    if (dlen != static_cast<unsigned>(n_target) + 6) {
      std::free(list);
      return -1;
    }
    count++;
  }
  if (!count) {
    std::free(list);
    return 0;
  }
  *r_list = list;
  return count;
}

// Orders each priority group by the weighted random choice of RFC 2782.
void order_by_weight(srventry *list, int count) {
  auto same_group = [list](int i, int j) { return list[i].priority == list[j].priority; };
  // Entries of weight 0 first, so that they are picked only by a zero draw.
  for (int i = 0; i < count; i++) {
    for (int j = i; j < count && same_group(i, j); j++) {
      if (!list[j].weight) {
        swap_entries(list, i, j);
        break;
      }
    }
  }
  std::srand(static_cast<unsigned>(std::time(nullptr) * ::getpid()));
  for (int i = 0; i < count; i++) {
    float sum = 0;
    for (int j = i; j < count && same_group(i, j); j++) {
      sum += list[j].weight;
      list[j].run_count = static_cast<int>(sum);
    }
    const float chose = sum * static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX);
    for (int j = i; j < count && same_group(i, j); j++) {
      if (chose <= static_cast<float>(list[j].run_count)) {
        swap_entries(list, i, j);
        break;
      }
    }
  }
}

}  // namespace

int getsrv(const char *name, struct srventry **list) {
  *list = nullptr;
  byte answer[kAnswerSize];
  const int r = dns_query(name, T_SRV, answer, sizeof answer);
  if (r < 12 || r > kAnswerSize) {
    return -1;
  }
  const int count = parse_answer(answer, static_cast<size_t>(r), list);
  if (count <= 0) {
    return count;
  }
  std::qsort(*list, static_cast<size_t>(count), sizeof **list, priosort);
  order_by_weight(*list, count);
  return count;
}
