// What the card status listing, the card editor and the card key commands
// share: the status line of a card operation and the printers of card data.
#ifndef ORVIX_K27_CARDEDIT_LOCAL_H
#define ORVIX_K27_CARDEDIT_LOCAL_H

#include <cstdio>

// ---- Card status (card-status.cc) ---------------------------------------------------
void write_sc_op_status(int rc);
void print_sha1_fpr(FILE *fp, const unsigned char *fpr);
void print_sha1_fpr_colon(FILE *fp, const unsigned char *fpr);
void print_name(FILE *fp, const char *text, const char *name);
void print_isoname(FILE *fp, const char *text, const char *tag, const char *name);
int fpr_is_ff(const char *fpr);
const char *get_manufacturer(unsigned no);

// ---- Keys on the card (card-keys.cc) ------------------------------------------------
void generate_card_keys(void);

#endif
