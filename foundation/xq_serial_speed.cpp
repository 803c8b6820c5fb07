// Non-standard line speeds through the kernel's termios2 interface.
//
// The kernel's own terminal headers define a struct termios of their own that clashes with the
// C library's <termios.h>, so this function lives alone in this file and nothing here includes
// the C library's terminal header (xq_serial.h only declares struct termios).
#include "foundation/xq_serial.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace xqKIT {

int xq_com_speed_set(int fd, int speed) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return 1;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
  tio.c_cflag |= BOTHER;
  tio.c_ispeed = static_cast<speed_t>(speed);
  tio.c_ospeed = static_cast<speed_t>(speed);
  if (ioctl(fd, TCSETS2, &tio) != 0) return 2;
  return 0;
}

}  // namespace xqKIT
