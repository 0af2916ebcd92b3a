/*
 * Ties a file descriptor to a smart pointer whose deleter closes it, then frees the integer.
 */
#include "quillmoor/core/stand_ins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillmoor/core/security.h"

namespace quillmoor::stand_in {
Handle::Handle(int fd)
    : fd_(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
      }) {}

}  // namespace quillmoor::stand_in
