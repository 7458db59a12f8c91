// Client side of the agent's line protocol over a Unix-domain socket:
// connect and greeting, command lines, escaped data lines, and transactions
// whose data, inquiries, status lines and OK line go to callbacks.
#ifndef ORVIX_TAQLIN_H
#define ORVIX_TAQLIN_H

#include <cstddef>
#include <sys/types.h>

// The protocol's longest line, with room for its LF: every line buffer,
// incoming and outgoing, of the client and of its callers.
inline constexpr size_t TAQLIN_LINELENGTH = 1002;

// Error codes: 0 to 15 are the client's own, 100 to 128 the server's, and an
// ERR line may carry any other number of 100 or more.
typedef int taqlin_error_t;
enum {
  TAQLIN_No_Error = 0,
  TAQLIN_General_Error = 1,
  TAQLIN_Out_Of_Core = 2,
  TAQLIN_Invalid_Value = 3,
  TAQLIN_Timeout = 4,
  TAQLIN_Read_Error = 5,
  TAQLIN_Write_Error = 6,
  TAQLIN_Problem_Starting_Server = 7,
  TAQLIN_Not_A_Server = 8,
  TAQLIN_Not_A_Client = 9,
  TAQLIN_Nested_Commands = 10,
  TAQLIN_Invalid_Response = 11,
  TAQLIN_No_Data_Callback = 12,
  TAQLIN_No_Inquire_Callback = 13,
  TAQLIN_Connect_Failed = 14,
  TAQLIN_Accept_Failed = 15,

  TAQLIN_Not_Implemented = 100,
  TAQLIN_Server_Fault = 101,
  TAQLIN_Invalid_Command = 102,
  TAQLIN_Unknown_Command = 103,
  TAQLIN_Syntax_Error = 104,
  TAQLIN_Parameter_Error = 105,
  TAQLIN_Parameter_Conflict = 106,
  TAQLIN_Line_Too_Long = 107,
  TAQLIN_Line_Not_Terminated = 108,
  TAQLIN_No_Input = 109,
  TAQLIN_No_Output = 110,
  TAQLIN_Canceled = 111,
  TAQLIN_Unsupported_Algorithm = 112,
  TAQLIN_Server_Resource_Problem = 113,
  TAQLIN_Server_IO_Error = 114,
  TAQLIN_Server_Bug = 115,
  TAQLIN_No_Data_Available = 116,
  TAQLIN_Invalid_Data = 117,
  TAQLIN_Unexpected_Command = 118,
  TAQLIN_Too_Much_Data = 119,
  TAQLIN_Inquire_Unknown = 120,
  TAQLIN_Inquire_Error = 121,
  TAQLIN_Invalid_Option = 122,
  TAQLIN_Invalid_Index = 123,
  TAQLIN_Unexpected_Status = 124,
  TAQLIN_Unexpected_Data = 125,
  TAQLIN_Invalid_Status = 126,
  TAQLIN_Locale_Problem = 127,
  TAQLIN_Not_Confirmed = 128,

  TAQLIN_USER_ERROR_FIRST = 1000,
  TAQLIN_USER_ERROR_LAST = 9999,
};

typedef struct taqlin_context_s *taqlin_context_t;

// Callbacks of a transaction; a nonzero result ends it with that code.
typedef taqlin_error_t (*taqlin_data_cb_t)(void *arg, const void *buffer, size_t length);
typedef taqlin_error_t (*taqlin_inquire_cb_t)(void *arg, const char *line);
typedef taqlin_error_t (*taqlin_status_cb_t)(void *arg, const char *line);
typedef taqlin_error_t (*taqlin_okay_cb_t)(void *arg, const char *line);

// Connects to the agent's socket at name (an absolute path) and reads its
// greeting; the socket's peer must run under our own user id.
taqlin_error_t taqlin_socket_connect(taqlin_context_t *r_ctx, const char *name, pid_t server_pid);
// Says "BYE", closes the socket and frees the context (NULL allowed).
void taqlin_disconnect(taqlin_context_t ctx);

taqlin_error_t taqlin_transact(taqlin_context_t ctx, const char *command, taqlin_data_cb_t data_cb,
                               void *data_cb_arg, taqlin_inquire_cb_t inquire_cb, void *inquire_cb_arg,
                               taqlin_status_cb_t status_cb, void *status_cb_arg);
// As taqlin_transact; the OK line's text goes to okay_cb, and is wiped
// afterwards (it may carry a passphrase).
taqlin_error_t taqlin_transact2(taqlin_context_t ctx, const char *command, taqlin_data_cb_t data_cb,
                                void *data_cb_arg, taqlin_inquire_cb_t inquire_cb, void *inquire_cb_arg,
                                taqlin_status_cb_t status_cb, void *status_cb_arg, taqlin_okay_cb_t okay_cb,
                                void *okay_cb_arg);

// Appends bytes to the outgoing data lines; a NULL buffer with length 0
// sends the pending line and "END".
taqlin_error_t taqlin_send_data(taqlin_context_t ctx, const void *buffer, size_t length);
taqlin_error_t taqlin_write_line(taqlin_context_t ctx, const char *line);

const char *taqlin_strerror(taqlin_error_t err);

#endif
