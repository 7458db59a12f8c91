// Basic types shared by every folder of the suite.
#ifndef ORVIX_TYPES_H
#define ORVIX_TYPES_H

#include <cstddef>
#include <cstdint>

typedef unsigned char byte;
typedef std::uint16_t u16;
typedef std::uint32_t u32;
typedef std::uint64_t u64;

// Starts every secure-pool block's caller area and every algorithm context
// inside a cipher or hash handle, so that each is aligned for any basic type.
typedef union {
  int a;
  short b;
  char c[1];
  long d;
  u64 e;
  float f;
  double g;
} PROPERLY_ALIGNED_TYPE;

// Singly linked list of strings with a flags word per node.
struct string_list {
  struct string_list *next;
  unsigned int flags;
  char d[1];
};
typedef struct string_list *STRLIST;

#define DIM(v) (sizeof(v) / sizeof((v)[0]))
#define DIMof(type, member) DIM(((type *)0)->member)

#endif
