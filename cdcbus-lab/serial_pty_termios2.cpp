// TCGETS2 in a unit of its own: <asm/termbits.h> declares a termios that clashes with the C
// library's <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace lab::pty_detail {

// The terminal's output rate (any rate, BOTHER included) and whether CSTOPB is set; false when
// the ioctl fails.
bool read_rate(int fd, uint32_t* baud, bool* two_stop_bits) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    *baud = t.c_ospeed;
    *two_stop_bits = (t.c_cflag & CSTOPB) != 0;
    return true;
}

} // namespace lab::pty_detail

namespace lab::pty_detail {

// Sets the terminal's input and output rate to any rate (BOTHER); false when the ioctl fails.
bool write_rate(int fd, uint32_t baud, bool two_stop_bits) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSTOPB);
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | (two_stop_bits ? CSTOPB : 0);
    t.c_ospeed = baud;
    t.c_ispeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

} // namespace lab::pty_detail
