// The self-contained outputs of ovx: usage-text algorithm lists,
// configuration listings, digests, random bytes and primes.
#ifndef ORVIX_K27_OVX_INFO_H
#define ORVIX_K27_OVX_INFO_H

// The list of available algorithms for usage level 34 (public-key), 35
// (cipher), 36 (digest) or 37 (compression); built once, kept for the run.
const char *algorithm_list(int level);

// --list-config with blank-separated item names (null: every item).
void list_config(char *items);
// --ovxconf-list for the options file read (null: none).
void ovxconf_list(const char *configfile);
// The digests of one input (null: standard input); algo 0 means all.
void print_mds(const char *fname, int algo);

// The commands, with the arguments left after the options.
void cmd_print_md(int argc, char **argv);
void cmd_print_mds(int argc, char **argv);
void cmd_gen_random(int argc, char **argv);
void cmd_gen_prime(int argc, char **argv);

#endif
