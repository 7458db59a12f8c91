// The key-block writer: reduces a fetched document to one armored public
// key block, cutting it out of a text document or armoring a binary one.
#include <cstring>

#include "ksutil.h"
#include "radix64.h"

namespace {

constexpr char kBeginMarker[] = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr char kEndMarker[] = "-----END PGP PUBLIC KEY BLOCK-----";
// An armor line is ended once it holds this many characters or more.
constexpr int kArmorLineBreak = 70;

void armor_group(struct curl_writer_ctx *ctx, const byte *in, size_t n) {
  char quad[4];
  radix64_encode_group(in, n, quad);
  std::fwrite(quad, 1, sizeof quad, ctx->stream);
  ctx->linelen += 4;
  if (ctx->linelen >= kArmorLineBreak) {
    std::fputc('\n', ctx->stream);
    ctx->linelen = 0;
  }
}

void armor_block(struct curl_writer_ctx *ctx, const byte *buf, size_t len) {
  size_t i = 0;
  // Complete the group left over from the last block first.
  while (ctx->armor_remaining && i < len) {
    ctx->armor_ctx[ctx->armor_remaining++] = buf[i++];
    if (ctx->armor_remaining == 3) {
      armor_group(ctx, ctx->armor_ctx, 3);
      ctx->armor_remaining = 0;
    }
  }
  for (; len - i >= 3; i += 3) {
    armor_group(ctx, buf + i, 3);
  }
  for (; i < len; i++) {
    ctx->armor_ctx[ctx->armor_remaining++] = buf[i];
  }
}

void scan_text(struct curl_writer_ctx *ctx, const char *buf, size_t len) {
  for (size_t i = 0; i < len && !ctx->flags.done; i++) {
    if (buf[i] == ctx->marker[ctx->markeridx]) {
      ctx->markeridx++;
      if (!ctx->marker[ctx->markeridx]) {
        if (!ctx->flags.begun) {
          ctx->flags.begun = 1;
          ctx->marker = kEndMarker;
          ctx->markeridx = 0;
          std::fputs(kBeginMarker, ctx->stream);
          continue;
        }
        ctx->flags.done = 1;
      }
    } else {
      ctx->markeridx = 0;
    }
    if (ctx->flags.begun && buf[i] != '\r') {
      std::fputc(buf[i], ctx->stream);
    }
  }
}

}  // namespace

size_t curl_writer(const void *data, size_t size, size_t nmemb, void *cw_ctx) {
  auto *ctx = static_cast<struct curl_writer_ctx *>(cw_ctx);
  const auto *buf = static_cast<const byte *>(data);
  const size_t len = size * nmemb;
  if (!ctx->flags.initialized) {
    if (!len) {
      return 0;
    }
    if (buf[0] & 0x80) {
      ctx->flags.armor = 1;
      std::fprintf(ctx->stream, "%s\n\n", kBeginMarker);
    } else {
      ctx->marker = kBeginMarker;
    }
    ctx->flags.initialized = 1;
  }
  if (ctx->flags.armor) {
    armor_block(ctx, buf, len);
  } else if (!ctx->flags.done) {
    scan_text(ctx, reinterpret_cast<const char *>(buf), len);
  }
  return len;
}

void curl_writer_finalize(struct curl_writer_ctx *ctx) {
  if (!ctx->flags.armor) {
    return;
  }
  if (ctx->armor_remaining) {
    armor_group(ctx, ctx->armor_ctx, static_cast<size_t>(ctx->armor_remaining));
    ctx->armor_remaining = 0;
  }
  // A full last line already ended; an empty line would end the armor early.
  std::fprintf(ctx->stream, "%s%s", ctx->linelen ? "\n" : "", kEndMarker);
  ctx->flags.done = 1;
}
