// The floor of the claude_code stream benchmark: reads standard input and
// only splits it into lines, as fast as plain C++ can.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
    std::vector<char> buf(1 << 20);
    long long lines = 0, bytes = 0;
    for (;;) {
        ssize_t n = ::read(0, buf.data(), buf.size());
        if (n <= 0) break;
        bytes += n;
        const char *p = buf.data(), *end = p + n;
        while ((p = static_cast<const char *>(std::memchr(p, '\n', end - p)))) {
            ++lines;
            ++p;
        }
    }
    std::printf("%lld %lld\n", lines, bytes);
    return 0;
}
