/* A Modbus master (client) for the server tests and the server benchmark, on libmodbus.
 *
 * Usage:
 *   mb_libmodbus_master tcp <host> <port> [unit]   connects to <host>:<port>
 *   mb_libmodbus_master rtu <device> [unit]        RTU frames on a serial device (a pty),
 *                                                  115200 8N1
 * The unit address defaults to 1. Addresses are the ones on the wire (from 0). When connected
 * (or the device is open) it prints "ready"; a failed start prints "error <text>" and exits 1.
 *
 * Requests, one command per line on standard input, one answer line on standard output:
 *   r1|r2|r3|r4 <address> <count>   read coils, discrete inputs, holding or input registers
 *                                   -> "values <v1> <v2> ..." (bits 0/1, registers unsigned)
 *   w5 <address> <0|1>              write one coil (FF 00 / 00 00)            -> "ok"
 *   w6 <address> <value>            write one register (its low 16 bits)      -> "ok"
 *   w15 <address> <b1> [b2 ...]     write coils                               -> "ok"
 *   w16 <address> <v1> [v2 ...]     write registers                           -> "ok"
 *   loop3 <address> <count> <n>     n reads of count holding registers back to back
 *   loop16 <address> <count> <n>    n writes of count registers (request i writes i + j to
 *                                   register j, low 16 bits) back to back
 *                                   -> "done <n> <microseconds the n requests took>"
 * A request the server answered with an exception gives "exception <code>"; any other failure
 * (time-out, bad answer, closed connection) "error <libmodbus's text>". A loop stops at its
 * first failure with "failed <i> " and that answer (i counts from 0).
 *   timeout <ms>                    the answer time-out from now on (3000 at start) -> "ok"
 *   quit                            -> "bye", then the master disconnects and ends
 * Unknown or malformed commands answer "error usage". Standard input at its end ends it too.
 *
 * One thread: each request waits for its answer (or the time-out) before the next line is read.
 */
#include <errno.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_WORDS 300

static modbus_t* ctx;

static void say(const char* text) {
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

/* The answer line of a failed request: the exception code or libmodbus's text. */
static void failure_text(char* out, size_t size) {
  const int e = errno;
  if (e > MODBUS_ENOBASE && e <= EMBXGTAR) {
    snprintf(out, size, "exception %d", e - MODBUS_ENOBASE);
  } else {
    snprintf(out, size, "error %s", modbus_strerror(e));
  }
}

static int parse_long(const char* text, long* value) {
  char* end;
  errno = 0;
  *value = strtol(text, &end, 0);
  return errno == 0 && end != text && *end == 0;
}

/* One read of count values with function fc from address into the answer line. */
static void do_read(int fc, long address, long count, char* answer, size_t size) {
  uint16_t regs[MODBUS_MAX_READ_REGISTERS];
  uint8_t bits[MODBUS_MAX_READ_BITS];
  size_t used;
  int got;
  int i;
  if (count < 1 || address < 0 || address > 65535 ||
      count > (fc <= 2 ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS)) {
    snprintf(answer, size, "error usage");
    return;
  }
  switch (fc) {
    case 1: got = modbus_read_bits(ctx, (int)address, (int)count, bits); break;
    case 2: got = modbus_read_input_bits(ctx, (int)address, (int)count, bits); break;
    case 3: got = modbus_read_registers(ctx, (int)address, (int)count, regs); break;
    default: got = modbus_read_input_registers(ctx, (int)address, (int)count, regs); break;
  }
  if (got < 0) {
    failure_text(answer, size);
    return;
  }
  used = (size_t)snprintf(answer, size, "values");
  for (i = 0; i < got && used < size; ++i)
    used += (size_t)snprintf(answer + used, size - used, " %u",
                             fc <= 2 ? (unsigned)bits[i] : (unsigned)regs[i]);
}

/* One write with function fc; values holds n numbers. */
static void do_write(int fc, long address, const long* values, int n, char* answer, size_t size) {
  uint16_t regs[MAX_WORDS];
  uint8_t bits[MAX_WORDS];
  int rc;
  int i;
  if (address < 0 || address > 65535 || n < 1 || ((fc == 5 || fc == 6) && n != 1)) {
    snprintf(answer, size, "error usage");
    return;
  }
  for (i = 0; i < n; ++i) {
    regs[i] = (uint16_t)(values[i] & 0xFFFF);
    bits[i] = values[i] != 0 ? 1 : 0;
  }
  switch (fc) {
    case 5: rc = modbus_write_bit(ctx, (int)address, bits[0]); break;
    case 6: rc = modbus_write_register(ctx, (int)address, regs[0]); break;
    case 15: rc = modbus_write_bits(ctx, (int)address, n, bits); break;
    default: rc = modbus_write_registers(ctx, (int)address, n, regs); break;
  }
  if (rc < 0) {
    failure_text(answer, size);
  } else {
    snprintf(answer, size, "ok");
  }
}

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

/* n requests back to back: reads (fc 3) or writes (fc 16) of count registers. */
static void do_loop(int fc, long address, long count, long n, char* answer, size_t size) {
  uint16_t regs[MODBUS_MAX_READ_REGISTERS];
  long long start;
  long i;
  long j;
  if (address < 0 || address > 65535 || count < 1 || n < 0 ||
      count > (fc == 3 ? MODBUS_MAX_READ_REGISTERS : MODBUS_MAX_WRITE_REGISTERS)) {
    snprintf(answer, size, "error usage");
    return;
  }
  start = now_us();
  for (i = 0; i < n; ++i) {
    int rc;
    if (fc == 3) {
      rc = modbus_read_registers(ctx, (int)address, (int)count, regs);
    } else {
      for (j = 0; j < count; ++j) regs[j] = (uint16_t)((i + j) & 0xFFFF);
      rc = modbus_write_registers(ctx, (int)address, (int)count, regs);
    }
    if (rc < 0) {
      char why[200];
      failure_text(why, sizeof why);
      snprintf(answer, size, "failed %ld %s", i, why);
      return;
    }
  }
  snprintf(answer, size, "done %ld %lld", n, now_us() - start);
}

/* Runs one command line; returns 1 when the master should end. */
static int command(char* line) {
  char* words[MAX_WORDS + 3];
  long numbers[MAX_WORDS + 3];
  static char answer[8192];
  char* save = NULL;
  char* w;
  int n = 0;
  int i;
  for (w = strtok_r(line, " \t\r", &save); w != NULL && n < MAX_WORDS + 2;
       w = strtok_r(NULL, " \t\r", &save))
    words[n++] = w;
  if (n == 0) return 0;
  if (w != NULL) {
    say("error usage");
    return 0;
  }
  for (i = 1; i < n; ++i) {
    if (!parse_long(words[i], &numbers[i])) {
      say("error usage");
      return 0;
    }
  }
  if (strcmp(words[0], "quit") == 0) {
    say("bye");
    return 1;
  }
  if (words[0][0] == 'r' && words[0][2] == 0 && words[0][1] >= '1' && words[0][1] <= '4' &&
      n == 3) {
    do_read(words[0][1] - '0', numbers[1], numbers[2], answer, sizeof answer);
  } else if ((strcmp(words[0], "w5") == 0 || strcmp(words[0], "w6") == 0) && n == 3) {
    do_write(words[0][1] - '0', numbers[1], numbers + 2, 1, answer, sizeof answer);
  } else if ((strcmp(words[0], "w15") == 0 || strcmp(words[0], "w16") == 0) && n >= 3) {
    do_write(atoi(words[0] + 1), numbers[1], numbers + 2, n - 2, answer, sizeof answer);
  } else if ((strcmp(words[0], "loop3") == 0 || strcmp(words[0], "loop16") == 0) && n == 4) {
    do_loop(atoi(words[0] + 4), numbers[1], numbers[2], numbers[3], answer, sizeof answer);
  } else if (strcmp(words[0], "timeout") == 0 && n == 2 && numbers[1] > 0) {
    modbus_set_response_timeout(ctx, (uint32_t)(numbers[1] / 1000),
                                (uint32_t)(numbers[1] % 1000) * 1000);
    snprintf(answer, sizeof answer, "ok");
  } else {
    snprintf(answer, sizeof answer, "error usage");
  }
  say(answer);
  return 0;
}

int main(int argc, char** argv) {
  static char line[16384];
  int unit = 1;
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 4 && strcmp(argv[1], "tcp") == 0) {
    ctx = modbus_new_tcp(argv[2], atoi(argv[3]));
    if (argc > 4) unit = atoi(argv[4]);
  } else if (argc >= 3 && strcmp(argv[1], "rtu") == 0) {
    ctx = modbus_new_rtu(argv[2], 115200, 'N', 8, 1);
    if (argc > 3) unit = atoi(argv[3]);
  } else {
    say("error usage: tcp <host> <port> [unit] | rtu <device> [unit]");
    return 2;
  }
  if (ctx == NULL) {
    say("error no context");
    return 1;
  }
  modbus_set_slave(ctx, unit);
  modbus_set_response_timeout(ctx, 3, 0);
  if (modbus_connect(ctx) != 0) {
    snprintf(line, sizeof line, "error connect %s", modbus_strerror(errno));
    say(line);
    modbus_free(ctx);
    return 1;
  }
  say("ready");
  while (fgets(line, sizeof line, stdin) != NULL) {
    const size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = 0;
    if (command(line)) break;
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
