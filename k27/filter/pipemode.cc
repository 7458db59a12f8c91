// Pipe mode: the escape grammar of the input ("@<" begin, an operation
// letter, for "B" a detached signature then "@t" and the signed text, "@."
// its end, "@>" the end of the stream) turned into control packets, the
// signature de-armored on the fly and the text wrapped into a literal
// packet, for one run of the packet driver per stream.
#include <cstring>

#include "runtime/main.h"
#include "runtime/options.h"
#include "packet/packet.h"
#include "pipemode.h"
#include "util.h"

namespace {

// Room kept in each block for what one input byte may add: a full chunk
// with its length byte, or the last chunk, its length and a control packet.
constexpr size_t kReserve = 1 + kPipemodeChunk + 2 + 32;
constexpr size_t kMinBlock = 1024;

// The head of the literal packet of the signed text: new format, type 11.
constexpr byte kLiteralTag = 0xc0 | PKT_PLAINTEXT;
// A partial length of 2^9 = 512 bytes.
constexpr byte kPartialChunkLength = 0xe0 | 9;
static_assert(kPipemodeChunk == 512);

struct block {
  byte *buf;
  size_t len;
};

void put_byte(pipemode_context_s *ctx, block &out, byte c) {
  if (!ctx->block_mode) {
    out.buf[out.len++] = c;
    return;
  }
  ctx->chunk[ctx->chunk_len++] = c;
  if (ctx->chunk_len == kPipemodeChunk) {
    out.buf[out.len++] = kPartialChunkLength;
    std::memcpy(out.buf + out.len, ctx->chunk, kPipemodeChunk);
    out.len += kPipemodeChunk;
    ctx->chunk_len = 0;
  }
}

// The last chunk of the literal packet, with a definite length.
void end_literal(pipemode_context_s *ctx, block &out) {
  const size_t n = ctx->chunk_len;
  if (n < 192) {
    out.buf[out.len++] = static_cast<byte>(n);
  } else {
    out.buf[out.len++] = static_cast<byte>(((n - 192) >> 8) + 192);
    out.buf[out.len++] = static_cast<byte>(n - 192);
  }
  std::memcpy(out.buf + out.len, ctx->chunk, n);
  out.len += n;
  ctx->chunk_len = 0;
  ctx->block_mode = 0;
}

// A data byte of the input: through the pump while a signature is being
// de-armored, dropped between the signature and "@t".
void data_byte(pipemode_context_s *ctx, block &out, int c) {
  if (ctx->unarmor_ctx) {
    const int r = unarmor_pump(ctx->unarmor_ctx, c);
    if (r >= 0 && r <= 255) {
      put_byte(ctx, out, static_cast<byte>(r));
    } else if (r < 0) {
      // The checksum has been read, good or bad: the signature is complete.
      unarmor_pump_release(ctx->unarmor_ctx);
      ctx->unarmor_ctx = nullptr;
      ctx->state = STX_detached_signature_wait_text;
    }
  } else if (ctx->state != STX_detached_signature_wait_text) {
    put_byte(ctx, out, static_cast<byte>(c));
  }
}

void release_pump(pipemode_context_s *ctx) {
  unarmor_pump_release(ctx->unarmor_ctx);
  ctx->unarmor_ctx = nullptr;
}

enum class step { more, end_call, error };

// Every grammar error ends the stream and the command: an error that only
// ended the stream would leave the next run of the driver an input that
// ends at once, again and again.
step fail(pipemode_context_s *ctx, const char *message) {
  k27_log_error("%s", message);
  ctx->stop = 1;
  return step::error;
}

step operation(pipemode_context_s *ctx, block &out, int code) {
  if (ctx->state != STX_wait_operation) {
    return fail(ctx, _("invalid state for operation code\n"));
  }
  ctx->operation = code;
  if (code == 'B') {
    ctx->state = STX_detached_signature;
    if (!opt.no_armor) {
      ctx->unarmor_ctx = unarmor_pump_new();
    }
  } else {
    ctx->state = STX_begin;
  }
  out.len += make_control(out.buf + out.len, 1, code);
  return step::end_call;
}

step escape_code(pipemode_context_s *ctx, block &out, int c) {
  switch (c) {
    case '<':
      if (ctx->state != STX_init) {
        return fail(ctx, _("nested begin of stream\n"));
      }
      ctx->state = STX_wait_operation;
      ctx->block_mode = 0;
      release_pump(ctx);
      return step::more;
    case 'B':
    case 'C':
    case 'D':
    case 'E':
    case 'S':
    case 'V':
      return operation(ctx, out, c);
    case 't':
      if (ctx->state == STX_detached_signature_wait_text) {
        ctx->state = STX_detached_signature;
      }
      if (ctx->state != STX_detached_signature) {
        return fail(ctx, _("invalid state for @t\n"));
      }
      if (ctx->operation != 'B') {
        return fail(ctx, _("invalid operation for this state\n"));
      }
      release_pump(ctx);
      ctx->state = STX_signed_data;
      out.len += make_control(out.buf + out.len, 2, 'B');
      // Binary, no file name, no time stamp; the text follows.
      out.buf[out.len++] = kLiteralTag;
      ctx->block_mode = 1;
      for (const byte b : {byte('b'), byte(0), byte(0), byte(0), byte(0), byte(0)}) {
        put_byte(ctx, out, b);
      }
      return step::end_call;
    case '.':
      if (ctx->state != STX_signed_data) {
        return fail(ctx, _("invalid state for @.\n"));
      }
      if (ctx->block_mode) {
        end_literal(ctx, out);
      }
      out.len += make_control(out.buf + out.len, 3, 'B');
      ctx->state = STX_wait_init;
      return step::end_call;
    case '>':
      if (ctx->state != STX_wait_init) {
        return fail(ctx, _("invalid state for @>\n"));
      }
      ctx->state = STX_init;
      return step::more;
    case '@':
      // One "@" of data: in a signature, and in the signed text, which
      // could otherwise not carry one at all.
      if (ctx->state == STX_detached_signature || ctx->state == STX_signed_data) {
        data_byte(ctx, out, '@');
        return step::more;
      }
      if (ctx->state == STX_detached_signature_wait_text) {
        return step::more;
      }
      return fail(ctx, _("@@ not allowed in current state\n"));
    default:
      k27_log_error(_("invalid escape sequence 0x%02x in stream\n"), c);
      ctx->stop = 1;
      return step::error;
  }
}

}  // namespace

size_t make_control(byte *buf, int code, int operation) {
  size_t n;
  const byte *marker = get_session_marker(&n);
  if (n > 20) {
    BUG();
  }
  size_t len = 0;
  buf[len++] = 0xff;  // new format, type 63
  buf[len++] = static_cast<byte>(n + 3);
  std::memcpy(buf + len, marker, n);
  len += n;
  buf[len++] = CTRLPKT_PIPEMODE;
  buf[len++] = static_cast<byte>(code);
  buf[len++] = static_cast<byte>(operation);
  return len;
}

int pipemode_filter(void *opaque, int control, IOBUF a, byte *buf, size_t *ret_len) {
  auto *ctx = static_cast<pipemode_context_s *>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
      const size_t size = *ret_len;
      if (size < kMinBlock) {
        BUG();
      }
      block out{buf, 0};
      *ret_len = 0;
      while (out.len + kReserve < size) {
        const int c = iobuf_get_byte(a);
        if (c == -1) {
          if (ctx->state != STX_init || ctx->escape) {
            if (out.len) {
              break;  // what came before goes out; the next call reports the end
            }
            k27_log_error(_("EOF encountered at wrong state\n"));
            ctx->stop = 1;
            return -1;
          }
          if (!out.len) {
            ctx->stop = 1;
            return -1;
          }
          break;
        }
        if (!ctx->escape) {
          if (c == '@') {
            ctx->escape = 1;
          } else {
            data_byte(ctx, out, c);
          }
          continue;
        }
        ctx->escape = 0;
        const step s = escape_code(ctx, out, c);
        if (s == step::error) {
          return -1;
        }
        if (s == step::end_call) {
          break;
        }
      }
      *ret_len = out.len;
      return 0;
    }
    case IOBUFCTRL_FREE:
      release_pump(ctx);
      return 0;
    case IOBUFCTRL_DESC:
      *reinterpret_cast<const char **>(buf) = "pipemode_filter";
      return 0;
    default:
      return 0;
  }
}
