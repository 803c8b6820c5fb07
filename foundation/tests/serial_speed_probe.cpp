// Reads the line speed a descriptor really runs at through the kernel's termios2 interface, for
// the serial tests: the C library's terminal calls cannot show a speed set by value. Kept in its
// own file because the kernel's terminal header clashes with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tm_test {

// The output speed in bits per second and whether it was set by value (not by a speed code);
// -1 when the attributes cannot be read.
int serial_speed_probe(int fd, bool& by_value) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return -1;
  by_value = (tio.c_cflag & CBAUD) == BOTHER;
  return static_cast<int>(tio.c_ospeed);
}

}  // namespace tm_test
