/* A Modbus server for the client tests and the benchmark, on libmodbus.
 *
 * Usage:
 *   mb_libmodbus_peer tcp <port> [unit] [hr=<address>:<v1>,<v2>,...]...
 *   mb_libmodbus_peer rtu <device> [unit] [hr=...]...
 * tcp listens on 127.0.0.1:<port> (0: a free port) and serves one connection at a time (a new
 * one replaces the old); rtu serves RTU frames on a serial device (a pty) at 115200 8N1. The
 * unit address defaults to 1; a request to another unit stays unanswered (on RTU the library
 * then also passes over the next frame, taking it for that unit's answer on a shared line: the
 * tests use "mute" for a silent device). Arguments
 * "co=", "di=", "hr=", "ir=" preset values from the address on.
 *
 * The tables hold 65536 coils, discrete inputs, holding and input registers, all 0 at start,
 * addressed from 0 as on the wire.
 *
 * Control, one command per line on standard input, one answer line on standard output:
 *   set <co|di|hr|ir> <address> <v1> [v2 ...]  -> "ok"
 *   get <co|di|hr|ir> <address> <count>        -> "values <v1> <v2> ..."
 *   count                                      -> "count <requests received>"
 *   mute <1|0>                                 -> "ok <requests received so far>"
 *                                                        1: requests are received and counted
 *                                                        but not answered; 0: answered again
 *   quit                                       -> "bye"
 * Unknown commands answer "error ...". Standard input at its end stops the server too.
 *
 * When it listens (or has opened the device) it prints "ready" (tcp: "ready <port>").
 * One thread: select() waits on standard input, the listening socket and the connection.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#define TABLE_SIZE 65536

static modbus_mapping_t* map;
static unsigned long requests;
static int muted;

static void say(const char* text) {
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

/* Sets count values of a table from address on; kind "co", "di", "hr" or "ir". */
static int set_values(const char* kind, long address, const long* values, int count) {
  int i;
  if (address < 0 || address + count > TABLE_SIZE) return -1;
  for (i = 0; i < count; ++i) {
    const long v = values[i];
    const long at = address + i;
    if (strcmp(kind, "co") == 0) {
      map->tab_bits[at] = v ? 1 : 0;
    } else if (strcmp(kind, "di") == 0) {
      map->tab_input_bits[at] = v ? 1 : 0;
    } else if (strcmp(kind, "hr") == 0) {
      map->tab_registers[at] = (uint16_t)(v & 0xFFFF);
    } else if (strcmp(kind, "ir") == 0) {
      map->tab_input_registers[at] = (uint16_t)(v & 0xFFFF);
    } else {
      return -1;
    }
  }
  return 0;
}

static long get_value(const char* kind, long at) {
  if (strcmp(kind, "co") == 0) return map->tab_bits[at];
  if (strcmp(kind, "di") == 0) return map->tab_input_bits[at];
  if (strcmp(kind, "hr") == 0) return map->tab_registers[at];
  return map->tab_input_registers[at];
}

static int known_kind(const char* kind) {
  return strcmp(kind, "co") == 0 || strcmp(kind, "di") == 0 || strcmp(kind, "hr") == 0 ||
         strcmp(kind, "ir") == 0;
}

/* A preset argument "hr=100:1,2,3". */
static int preset(const char* arg) {
  char kind[3];
  long values[256];
  int count = 0;
  char* end;
  long address;
  if (strlen(arg) < 4 || arg[2] != '=') return -1;
  memcpy(kind, arg, 2);
  kind[2] = 0;
  address = strtol(arg + 3, &end, 0);
  if (*end != ':') return -1;
  do {
    ++end;
    if (count == 256) return -1;
    values[count++] = strtol(end, &end, 0);
  } while (*end == ',');
  if (*end != 0) return -1;
  return set_values(kind, address, values, count);
}

/* Runs one control line; returns 1 when the server should stop. */
static int command(char* line) {
  char* words[300];
  int n = 0;
  char* save = NULL;
  char* w;
  char answer[8192];
  for (w = strtok_r(line, " \t\r", &save); w != NULL && n < 300; w = strtok_r(NULL, " \t\r", &save))
    words[n++] = w;
  if (n == 0) return 0;
  if (strcmp(words[0], "set") == 0 && n >= 4 && known_kind(words[1])) {
    long values[300];
    int i;
    for (i = 3; i < n; ++i) values[i - 3] = strtol(words[i], NULL, 0);
    say(set_values(words[1], strtol(words[2], NULL, 0), values, n - 3) == 0 ? "ok"
                                                                             : "error range");
    return 0;
  }
  if (strcmp(words[0], "get") == 0 && n == 4 && known_kind(words[1])) {
    const long address = strtol(words[2], NULL, 0);
    const long count = strtol(words[3], NULL, 0);
    size_t used;
    long i;
    if (address < 0 || count < 0 || count > 500 || address + count > TABLE_SIZE) {
      say("error range");
      return 0;
    }
    used = (size_t)snprintf(answer, sizeof answer, "values");
    for (i = 0; i < count; ++i)
      used += (size_t)snprintf(answer + used, sizeof answer - used, " %ld",
                               get_value(words[1], address + i));
    say(answer);
    return 0;
  }
  if (strcmp(words[0], "count") == 0 && n == 1) {
    snprintf(answer, sizeof answer, "count %lu", requests);
    say(answer);
    return 0;
  }
  if (strcmp(words[0], "mute") == 0 && n == 2) {
    muted = strtol(words[1], NULL, 0) != 0;
    snprintf(answer, sizeof answer, "ok %lu", requests);
    say(answer);
    return 0;
  }
  if (strcmp(words[0], "quit") == 0) {
    say("bye");
    return 1;
  }
  say("error unknown command");
  return 0;
}

/* Reads what standard input holds and runs its complete lines; returns 1 to stop. */
static int read_input(void) {
  static char buf[65536];
  static size_t used;
  char* nl;
  const ssize_t got = read(0, buf + used, sizeof buf - 1 - used);
  if (got <= 0) return 1;
  used += (size_t)got;
  buf[used] = 0;
  while ((nl = memchr(buf, '\n', used)) != NULL) {
    const size_t len = (size_t)(nl - buf) + 1;
    int stop;
    *nl = 0;
    stop = command(buf);
    memmove(buf, buf + len, used - len);
    used -= len;
    buf[used] = 0;
    if (stop) return 1;
  }
  if (used == sizeof buf - 1) used = 0; /* a line that long is no command */
  return 0;
}

int main(int argc, char** argv) {
  modbus_t* ctx;
  int tcp;
  int unit = 1;
  int listener = -1;
  int conn = -1;
  int first_preset = 3;
  int i;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  char line[64];

  signal(SIGPIPE, SIG_IGN);
  if (argc < 3 || (strcmp(argv[1], "tcp") != 0 && strcmp(argv[1], "rtu") != 0)) {
    say("error usage: tcp <port> | rtu <device> [unit] [kind=address:v1,v2...]");
    return 2;
  }
  tcp = strcmp(argv[1], "tcp") == 0;
  if (argc > 3 && strchr(argv[3], '=') == NULL) {
    unit = atoi(argv[3]);
    first_preset = 4;
  }
  map = modbus_mapping_new(TABLE_SIZE, TABLE_SIZE, TABLE_SIZE, TABLE_SIZE);
  if (map == NULL) {
    say("error no memory");
    return 1;
  }
  for (i = first_preset; i < argc; ++i) {
    if (preset(argv[i]) != 0) {
      say("error preset");
      return 2;
    }
  }

  if (tcp) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    ctx = modbus_new_tcp("127.0.0.1", atoi(argv[2]));
    if (ctx == NULL) return 1;
    listener = modbus_tcp_listen(ctx, 4);
    if (listener < 0) {
      say("error listen");
      return 1;
    }
    getsockname(listener, (struct sockaddr*)&a, &len);
    snprintf(line, sizeof line, "ready %d", ntohs(a.sin_port));
  } else {
    ctx = modbus_new_rtu(argv[2], 115200, 'N', 8, 1);
    if (ctx == NULL || modbus_connect(ctx) != 0) {
      say("error device");
      return 1;
    }
    conn = modbus_get_socket(ctx);
    snprintf(line, sizeof line, "ready");
  }
  modbus_set_slave(ctx, unit);
  say(line);

  for (;;) {
    fd_set in;
    int top = 0;
    FD_ZERO(&in);
    FD_SET(0, &in);
    if (listener >= 0) {
      FD_SET(listener, &in);
      if (listener > top) top = listener;
    }
    if (conn >= 0) {
      FD_SET(conn, &in);
      if (conn > top) top = conn;
    }
    if (select(top + 1, &in, NULL, NULL, NULL) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (FD_ISSET(0, &in) && read_input()) break;
    if (listener >= 0 && FD_ISSET(listener, &in)) {
      const int fresh = accept(listener, NULL, NULL);
      if (fresh >= 0) {
        if (conn >= 0) close(conn);
        conn = fresh;
        modbus_set_socket(ctx, conn);
      }
      continue;
    }
    if (conn >= 0 && FD_ISSET(conn, &in)) {
      const int n = modbus_receive(ctx, query);
      if (n > 0) {
        const int header = modbus_get_header_length(ctx);
        ++requests;
        /* The unit byte ends the header: answer only our own unit (TCP too). */
        if (!muted && query[header - 1] == unit) modbus_reply(ctx, query, n, map);
      } else if (tcp) {
        if (n < 0) {
          close(conn);
          conn = -1;
        }
      } else {
        /* A frame for another unit (0) or a broken one (-1): the library may have left the
           rest of it unread, which would spoil the next frame. Let the rest arrive, drop it. */
        usleep(5000);
        modbus_flush(ctx);
      }
    }
  }
  if (tcp && conn >= 0) close(conn);
  if (listener >= 0) close(listener);
  if (!tcp) modbus_close(ctx);
  modbus_free(ctx);
  modbus_mapping_free(map);
  return 0;
}
