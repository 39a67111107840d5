/*
 * Repeats write or pwrite until the buffer is stored, handing any failure back as a value.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

int writeAll(int fd, const void* bytes, std::size_t size, off_t at)
{
    const auto* rest = static_cast<const char*>(bytes);
    for (std::size_t done = 0; done < size;) {
        // With 100 of 512 bytes stored from offset 1024, pwrite next takes 412 at 1124; write
        // advances the position itself.
        const ssize_t n = at < 0
                              ? write(fd, rest + done, size - done)
                              : pwrite(fd, rest + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // Nothing stored and no error: another try would go round forever.
        if (n == 0)
            return wroteNothing;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}
