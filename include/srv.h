// DNS lookups of SRV records (RFC 2782), CERT records of the PGP and IPGP
// types (RFC 4398) and PKA records (TXT records binding a mail address to a
// key fingerprint).
#ifndef ORVIX_SRV_H
#define ORVIX_SRV_H

#include <cstddef>

#include "iobuf.h"
#include "types.h"

struct srventry {
  u16 priority;
  u16 weight;
  u16 port;
  int run_count;      // running sum of weights while ordering
  char target[1025];  // expanded host name
};

// Returns the number of entries, ordered by priority and weight, in *list
// (free it with free); 0 when the service is not offered, -1 on error.
int getsrv(const char *name, struct srventry **list);

// 1: *iobuf holds a key (PGP); 2: *fpr, *fpr_len and *url are set (IPGP,
// allocated with xmalloc, NULL when absent); -1 otherwise.
int get_cert(const char *name, size_t max_size, IOBUF *iobuf, byte **fpr, size_t *fpr_len, char **url);

// Looks up the PKA record of a mail address; fpr receives 20 bytes. Returns
// the key's URI (empty when none, free with xfree), or NULL.
char *get_pka_info(const char *address, unsigned char *fpr);

// The resolver call, res_query's shape; tests hand in crafted answers.
typedef int (*dns_query_fn)(const char *dname, int cls, int type, unsigned char *answer, int anslen);
// NULL restores the system resolver.
void dns_set_query_function(dns_query_fn fn);

#endif
