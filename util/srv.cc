// SRV lookups (RFC 2782): the answer's records ordered by priority, and
// within a priority by a weighted random choice.
#include <arpa/nameser.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <unistd.h>

#include "dns-answer.h"
#include "srv.h"

namespace {

// Size of the answer buffer; a longer answer counts as a failed query.
constexpr int kAnswerSize = 2048;
// The list handed to the caller is freed with free().
struct free_deleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
using srv_list_ptr = std::unique_ptr<srventry, free_deleter>;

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
  dns_reader r;
  if (!dns_open_answer(answer, len, &hdr, &r)) {
    return -1;
  }
  if (hdr.rcode || !hdr.ancount) {
    return 0;
  }
  if (!r.skip_question()) {
    return -1;
  }
  srv_list_ptr list;
  int count = 0;
  for (unsigned n = hdr.ancount; n && r.c.left(); n--) {
    auto *grown = static_cast<srventry *>(std::realloc(list.get(), (count + 1) * sizeof(srventry)));
    if (!grown) {
      return -1;
    }
    static_cast<void>(list.release());
    list.reset(grown);
    srventry *e = &list.get()[count];
    std::memset(e, 0, sizeof *e);
    dns_rr rr;
    if (!r.read_rr(&rr) || rr.type != T_SRV || rr.cls != C_IN || !r.c.get_u16(&e->priority) ||
        !r.c.get_u16(&e->weight) || !r.c.get_u16(&e->port)) {
      return -1;
    }
    const int n_target = r.expand_name(e->target, sizeof e->target);
    if (n_target < 0) {
      return -1;
    }
    if (!e->target[0]) {  // the root target: the service is not offered
      return 0;
    }
    if (rr.rdlength != static_cast<unsigned>(n_target) + 6) {
      return -1;
    }
    count++;
  }
  if (!count) {
    return 0;
  }
  *r_list = list.release();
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
