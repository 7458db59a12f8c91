// A CT-API driver of our own for the tests: it answers the terminal
// commands itself and passes card APDUs to the card emulator
// (tests/card/cardemu.py --listen PORT) on 127.0.0.1, where PORT is the
// port number given to CT_init. It never touches a serial port.
//
// ORVIX_CTEMU holds comma-separated knobs: "initfail" (CT_init fails),
// "nocard" (the terminal has no card), "memory" (REQUEST ICC reports a
// memory card), "longatr" and "atr33" (the ATR is padded to 34 or 33 bytes). ORVIX_CTEMU_LOG
// names a file that gets one line per CT_init and CT_close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum : int8_t { CT_OK = 0, CT_ERR_INVALID = -1, CT_ERR_CT = -8, CT_ERR_TRANS = -10,
                CT_ERR_MEMORY = -11 };

struct terminal {
  bool open = false;
  uint16_t port = 0;
  int fd = -1;
};
terminal terminals[8];

bool knob(const char *name) {
  const char *v = std::getenv("ORVIX_CTEMU");
  if (!v) {
    return false;
  }
  std::string s = std::string(",") + v + ",";
  return s.find(std::string(",") + name + ",") != std::string::npos;
}

void note(const std::string &line) {
  const char *name = std::getenv("ORVIX_CTEMU_LOG");
  if (!name) {
    return;
  }
  if (FILE *fp = std::fopen(name, "a")) {
    std::fprintf(fp, "%s\n", line.c_str());
    std::fclose(fp);
  }
}

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, uint8_t *p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One message of the emulator's socket protocol: two length bytes and the
// payload; control codes get no answer except the ATR request.
bool exchange(terminal &t, const uint8_t *msg, size_t len, std::vector<uint8_t> *reply) {
  // One send for the whole message: a header sent apart would wait for the
  // peer's delayed acknowledgement on every command.
  std::vector<uint8_t> out = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  out.insert(out.end(), msg, msg + len);
  if (!write_all(t.fd, out.data(), out.size())) {
    return false;
  }
  uint8_t head[2];
  if (!reply) {
    return true;
  }
  if (!read_all(t.fd, head, 2)) {
    return false;
  }
  reply->resize(static_cast<size_t>(head[0] << 8 | head[1]));
  return read_all(t.fd, reply->data(), reply->size());
}

void disconnect(terminal &t) {
  if (t.fd >= 0) {
    ::close(t.fd);
    t.fd = -1;
  }
}

// Waits until the emulator has handled everything sent and closed its end,
// as a reader's power-off is done when the call returns: the next
// program's commands must not meet a card that is still to forget its
// verified PINs. A card that never closes is given up after a while.
void wait_until_handled(terminal &t) {
  constexpr int GIVE_UP_MS = 10000;
  if (::shutdown(t.fd, SHUT_WR) != 0) {
    return;
  }
  uint8_t sink[256];
  pollfd p = {t.fd, POLLIN, 0};
  while (::poll(&p, 1, GIVE_UP_MS) == 1 && ::recv(t.fd, sink, sizeof sink, 0) > 0) {
  }
}

bool connect_card(terminal &t) {
  if (t.fd >= 0) {
    return true;
  }
  if (knob("nocard")) {
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(t.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return false;
  }
  t.fd = fd;
  return true;
}

size_t answer(uint8_t *rsp, uint16_t cap, const std::vector<uint8_t> &r) {
  if (r.size() > cap) {
    return 0;
  }
  std::memcpy(rsp, r.data(), r.size());
  return r.size();
}

int8_t terminal_command(terminal &t, const uint8_t *cmd, uint16_t lenc, uint16_t *lenr,
                        uint8_t *rsp) {
  std::vector<uint8_t> r;
  if (lenc >= 4 && cmd[0] == 0x20 && cmd[1] == 0x13) {
    r = {0x46, 0x01, 0x00, 0x90, 0x00};  // GET STATUS: a little status data
  } else if (lenc >= 4 && cmd[0] == 0x20 && cmd[1] == 0x12) {
    std::vector<uint8_t> atr;
    const uint8_t power_on = 1, get_atr = 4;
    if (!connect_card(t) || !exchange(t, &power_on, 1, nullptr) ||
        !exchange(t, &get_atr, 1, &atr) || atr.empty()) {
      disconnect(t);
      r = {0x62, 0x00};  // no card
    } else {
      if (knob("longatr")) {
        atr.resize(34, 0x00);
      } else if (knob("atr33")) {
        atr.resize(33, 0x00);
      }
      r = atr;
      r.push_back(0x90);
      r.push_back(knob("memory") ? 0x00 : 0x01);
    }
  } else {
    r = {0x6D, 0x00};
  }
  if (r.size() > *lenr) {
    return CT_ERR_MEMORY;
  }
  *lenr = static_cast<uint16_t>(answer(rsp, *lenr, r));
  return CT_OK;
}

}  // namespace

extern "C" {

int8_t CT_init(uint16_t ctn, uint16_t pn) {
  note("init " + std::to_string(ctn) + " " + std::to_string(pn));
  if (ctn >= 8 || terminals[ctn].open) {
    return CT_ERR_INVALID;
  }
  if (knob("initfail")) {
    return CT_ERR_CT;
  }
  terminals[ctn] = terminal();
  terminals[ctn].open = true;
  terminals[ctn].port = pn;
  return CT_OK;
}

int8_t CT_data(uint16_t ctn, uint8_t *dad, uint8_t *sad, uint16_t lenc, uint8_t *command,
               uint16_t *lenr, uint8_t *response) {
  if (ctn >= 8 || !terminals[ctn].open || !dad || !sad || !lenr || !command || !response) {
    return CT_ERR_INVALID;
  }
  terminal &t = terminals[ctn];
  const uint8_t dest = *dad;
  *dad = *sad;
  *sad = dest;
  if (dest == 1) {
    return terminal_command(t, command, lenc, lenr, response);
  }
  if (dest != 0) {
    return CT_ERR_INVALID;
  }
  std::vector<uint8_t> r;
  if (t.fd < 0 || !exchange(t, command, lenc, &r)) {
    disconnect(t);
    return CT_ERR_TRANS;
  }
  if (r.size() > *lenr) {
    return CT_ERR_MEMORY;
  }
  *lenr = static_cast<uint16_t>(answer(response, *lenr, r));
  return CT_OK;
}

int8_t CT_close(uint16_t ctn) {
  note("close " + std::to_string(ctn));
  if (ctn >= 8 || !terminals[ctn].open) {
    return CT_ERR_INVALID;
  }
  const uint8_t power_off = 0;
  if (terminals[ctn].fd >= 0 && exchange(terminals[ctn], &power_off, 1, nullptr)) {
    wait_until_handled(terminals[ctn]);
  }
  disconnect(terminals[ctn]);
  terminals[ctn].open = false;
  return CT_OK;
}
}
