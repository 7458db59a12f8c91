// The record codec of the trust database and the one-line record dump.
// Every number is an unsigned 32-bit big-endian field; bytes no layout
// names are written as 0 and ignored when read.
#include <cstring>

#include "cursor.h"
#include "tdbio-local.h"

// Converts a TRUSTREC into the 40 bytes of its file record and back, and prints one as text.
// Encoder and decoder both pick the layout by rectype and have to mirror each other: the encoder
// writes to fixed offsets, while the decoder places a cursor once per record and walks it forward.
// The order of the reads is therefore part of the format, and a field moved on one side must move
// on the other. No file access happens here; the bytes pass through the caller's buffer.
void tdbio_put32(byte *p, unsigned long v) {
  // The highest byte goes first, so 300 is stored as 00 00 01 2C; bits above the low 32 are
  // dropped where unsigned long is wider.
  p[0] = static_cast<byte>(v >> 24);
  p[1] = static_cast<byte>(v >> 16);
  p[2] = static_cast<byte>(v >> 8);
  p[3] = static_cast<byte>(v);
}

namespace {

unsigned long get32(byte_cursor &c) {
  u32 v = 0;
  c.get_u32(&v);  // the record is 40 bytes: every field fits
  return v;
}

// Moves the cursor on by one byte, so successive calls yield successive fields.
byte get8(byte_cursor &c) {
  byte v = 0;
  c.get_u8(&v);
  return v;
}

// A cursor positioned at offset off of a record.
byte_cursor at(const byte *buf, size_t off) {
  byte_cursor c(buf, TRUST_RECORD_LEN);
  c.skip(off);
  return c;
}

void print_hex20(FILE *fp, const byte *p) {
  for (int i = 0; i < 20; i++) {
    std::fprintf(fp, "%02X", p[i]);
  }
}

// Guards the encoder only; the decoder rejects unknown types in its own default case. A new type
// needs an entry here and a case in tdbio_encode, where it would otherwise be written as a bare
// type byte.
bool known_type(int type) {
  switch (type) {
    case TDBREC_BLANK:
    case TDBREC_VERSION:
    case TDBREC_HTBL:
    case TDBREC_HLST:
    case TDBREC_TRUST:
    case TDBREC_VALID:
    case TDBREC_FREE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Needs room for TRUST_RECORD_LEN bytes in buf. Clearing them first gives the gaps and the unused
// tail a fixed value instead of whatever the buffer held.
void tdbio_encode(const TRUSTREC *rec, byte *buf) {
  std::memset(buf, 0, TRUST_RECORD_LEN);
  // A version record is valid at record 0 alone; tdbio_decode refuses one found elsewhere.
  if (!known_type(rec->rectype) || (rec->rectype == TDBREC_VERSION && rec->recnum)) {
    BUG();
  }
  buf[0] = static_cast<byte>(rec->rectype);
  switch (rec->rectype) {
    case TDBREC_VERSION:
      std::memcpy(buf + 1, "ovx", 3);
      buf[4] = rec->r.ver.version;
      buf[5] = rec->r.ver.marginals;
      buf[6] = rec->r.ver.completes;
      buf[7] = rec->r.ver.cert_depth;
      buf[8] = rec->r.ver.trust_model;
      tdbio_put32(buf + 12, rec->r.ver.created);
      tdbio_put32(buf + 16, rec->r.ver.nextcheck);
      tdbio_put32(buf + 20, rec->r.ver.reserved);
      tdbio_put32(buf + 24, rec->r.ver.reserved2);
      tdbio_put32(buf + 28, rec->r.ver.firstfree);
      tdbio_put32(buf + 32, rec->r.ver.reserved3);
      tdbio_put32(buf + 36, rec->r.ver.trusthashtbl);
      break;
    case TDBREC_FREE:
      tdbio_put32(buf + 2, rec->r.free.next);
      break;
    case TDBREC_HTBL:
      for (int i = 0; i < ITEMS_PER_HTBL_RECORD; i++) {
        // Item i starts at byte 2 + 4 * i, so item 3 takes bytes 14 to 17. Nine items end at byte
        // 37; a tenth would run past the record.
        tdbio_put32(buf + 2 + 4 * i, rec->r.htbl.item[i]);
      }
      break;
    case TDBREC_HLST:
      tdbio_put32(buf + 2, rec->r.hlst.next);
      for (int i = 0; i < ITEMS_PER_HLST_RECORD; i++) {
        tdbio_put32(buf + 6 + 4 * i, rec->r.hlst.rnum[i]);
      }
      break;
    case TDBREC_TRUST:
      std::memcpy(buf + 2, rec->r.trust.fingerprint, 20);
      buf[22] = rec->r.trust.ownertrust;
      buf[23] = rec->r.trust.depth;
      buf[24] = rec->r.trust.min_ownertrust;
      // Byte 25 stays 0 as a gap, which the decoder passes with skip(1).
      tdbio_put32(buf + 26, rec->r.trust.validlist);
      break;
    case TDBREC_VALID:
      std::memcpy(buf + 2, rec->r.valid.namehash, 20);
      buf[22] = rec->r.valid.validity;
      // This number follows the validity byte directly, with no gap: it takes bytes 23 to 26 and
      // the two counts come after it.
      tdbio_put32(buf + 23, rec->r.valid.next);
      buf[27] = rec->r.valid.full_count;
      buf[28] = rec->r.valid.marginal_count;
      break;
    default:  // blank: the type byte alone
      break;
  }
}

// The caller sets rec->rectype beforehand: the layout is chosen from it, and buf[0] is not looked
// at. recnum serves the checks and messages and is not stored in rec. Returns 0 or
// K27ERR_TRUST_DATABASE_ERROR.
int tdbio_decode(const byte *buf, unsigned long recnum, TRUSTREC *rec) {
  const char *name = tdbio_get_dbname();
  int rc = 0;
  switch (rec->rectype) {
    case TDBREC_BLANK:
      break;
    case TDBREC_VERSION: {
      byte_cursor c = at(buf, 4);
      rec->r.ver.version = get8(c);
      rec->r.ver.marginals = get8(c);
      rec->r.ver.completes = get8(c);
      rec->r.ver.cert_depth = get8(c);
      rec->r.ver.trust_model = get8(c);
      // The five single bytes end at byte 8; skipping 9 to 11 brings the cursor to the creation
      // time at 12.
      c.skip(3);
      rec->r.ver.created = get32(c);
      rec->r.ver.nextcheck = get32(c);
      rec->r.ver.reserved = get32(c);
      rec->r.ver.reserved2 = get32(c);
      rec->r.ver.firstfree = get32(c);
      rec->r.ver.reserved3 = get32(c);
      rec->r.ver.trusthashtbl = get32(c);
      // The fields are already filled in when these checks run, so a nonzero result can come with
      // a changed rec. The marker is tested first, because without it the version byte means
      // nothing.
      if (std::memcmp(buf + 1, "ovx", 3)) {
        k27_log_error(_("%s: not a trustdb file\n"), name);
        rc = K27ERR_TRUST_DATABASE_ERROR;
      } else if (recnum) {
        k27_log_error(_("%s: version record with recnum %lu\n"), name, recnum);
        rc = K27ERR_TRUST_DATABASE_ERROR;
      } else if (rec->r.ver.version != 3) {
        k27_log_error(_("%s: invalid file version %d\n"), name, rec->r.ver.version);
        rc = K27ERR_TRUST_DATABASE_ERROR;
      }
      break;
    }
    case TDBREC_FREE: {
      byte_cursor c = at(buf, 2);
      rec->r.free.next = get32(c);
      break;
    }
    case TDBREC_HTBL: {
      byte_cursor c = at(buf, 2);
      for (auto &item : rec->r.htbl.item) {
        item = get32(c);
      }
      break;
    }
    case TDBREC_HLST: {
      byte_cursor c = at(buf, 2);
      rec->r.hlst.next = get32(c);
      for (auto &item : rec->r.hlst.rnum) {
        item = get32(c);
      }
      break;
    }
    case TDBREC_TRUST: {
      byte_cursor c = at(buf, 2);
      c.get_bytes(rec->r.trust.fingerprint, 20);
      rec->r.trust.ownertrust = get8(c);
      rec->r.trust.depth = get8(c);
      rec->r.trust.min_ownertrust = get8(c);
      // Steps over byte 25, so that validlist is read from bytes 26 to 29.
      c.skip(1);
      rec->r.trust.validlist = get32(c);
      break;
    }
    case TDBREC_VALID: {
      byte_cursor c = at(buf, 2);
      c.get_bytes(rec->r.valid.namehash, 20);
      rec->r.valid.validity = get8(c);
      rec->r.valid.next = get32(c);
      rec->r.valid.full_count = get8(c);
      rec->r.valid.marginal_count = get8(c);
      break;
    }
    default:
      k27_log_error(_("%s: invalid record type %d at recnum %lu\n"), name, rec->rectype, recnum);
      rc = K27ERR_TRUST_DATABASE_ERROR;
      break;
  }
  return rc;
}

// Expects a record already decoded and prints a selection of its fields; min_ownertrust and the
// two counts of a valid record are left out. Each case ends the line begun here.
void tdbio_dump_record(TRUSTREC *rec, FILE *fp) {
  std::fprintf(fp, "rec %5lu, ", rec->recnum);
  switch (rec->rectype) {
    case TDBREC_BLANK:
      std::fprintf(fp, "blank\n");
      break;
    case TDBREC_VERSION:
      std::fprintf(fp, "version, td=%lu, f=%lu, m/c/d=%d/%d/%d tm=%d nc=%lu (%s)\n",
                   rec->r.ver.trusthashtbl, rec->r.ver.firstfree, rec->r.ver.marginals,
                   rec->r.ver.completes, rec->r.ver.cert_depth, rec->r.ver.trust_model,
                   rec->r.ver.nextcheck, strtimestamp(static_cast<u32>(rec->r.ver.nextcheck)));
      break;
    case TDBREC_FREE:
      std::fprintf(fp, "free, next=%lu\n", rec->r.free.next);
      break;
    case TDBREC_HTBL:
      std::fprintf(fp, "htbl,");
      for (unsigned long item : rec->r.htbl.item) {
        std::fprintf(fp, " %lu", item);
      }
      std::putc('\n', fp);
      break;
    case TDBREC_HLST:
      std::fprintf(fp, "hlst, next=%lu,", rec->r.hlst.next);
      for (unsigned long item : rec->r.hlst.rnum) {
        std::fprintf(fp, " %lu", item);
      }
      std::putc('\n', fp);
      break;
    case TDBREC_TRUST:
      std::fprintf(fp, "trust ");
      print_hex20(fp, rec->r.trust.fingerprint);
      std::fprintf(fp, ", ot=%d, d=%d, vl=%lu\n", rec->r.trust.ownertrust, rec->r.trust.depth,
                   rec->r.trust.validlist);
      break;
    case TDBREC_VALID:
      std::fprintf(fp, "valid ");
      print_hex20(fp, rec->r.valid.namehash);
      std::fprintf(fp, ", v=%d, next=%lu\n", rec->r.valid.validity, rec->r.valid.next);
      break;
    // An unknown type is printed rather than refused, so a dump can go on past a damaged record.
    default:
      std::fprintf(fp, "unknown type %d\n", rec->rectype);
      break;
  }
}
