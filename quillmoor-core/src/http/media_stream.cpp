#include "http/media_stream.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "quillmoor/runtime/watched.h"

namespace quillmoor::http {
namespace {

using asio::use_awaitable;

// The page-cache census of a file range (cachestat(2), Linux 6.5); older
// kernels answer ENOSYS and every chunk then goes through the buffer.
constexpr long kCachestat = 451;
// The most one census answers for: a 1 MiB range is counted once.
constexpr std::uint64_t kCensusSpan = 8ull << 20;
struct CacheRange {
  std::uint64_t offset;
  std::uint64_t length;
};
struct CacheCounts {
  std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};

// Whether all of [offset, offset + length) is in the page cache; nothing
// when the kernel cannot tell.
std::optional<bool> all_cached(int fd, std::uint64_t offset, std::uint64_t length) {
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  CacheRange range{offset, length};
  CacheCounts counts{};
  if (::syscall(kCachestat, fd, &range, &counts, 0) != 0) return std::nullopt;
  const std::uint64_t pages = (offset + length + page - 1) / page - offset / page;
  return counts.cached >= pages;
}

// A socket whose peer has gone makes sendfile(2) raise SIGPIPE at the
// calling thread. The serving threads keep it blocked, and a pending one is
// taken back after each EPIPE, so neither the process nor the signal mask of
// its children (spawning resets it) is affected.
void hold_sigpipe() {
  thread_local const bool held = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  }();
  (void)held;
}

void drop_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec now{0, 0};
  while (::sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
  }
}

// What ended one wait of a chunk: the read (its byte count or -errno), a
// bump of the change counter, or the deadline.
enum class Wake { read, changed, deadline };
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Wake, long)>;

// A read the blocking pool has outstanding. It outlives a wait that a bump of
// the change counter abandoned, so the next wait takes its result instead of
// posting another read.
struct PendingRead {
  std::chrono::steady_clock::time_point deadline;
  std::mutex mutex;
  std::optional<long> result;           // bytes read or -errno, once done
  std::shared_ptr<WakeChannel> waiter;  // the wait to wake when it is done

  // Wakes `wake` with the result now or when the read completes.
  void wait_with(const std::shared_ptr<WakeChannel>& wake) {
    std::lock_guard lock(mutex);
    if (result) {
      wake->try_send(boost::system::error_code{}, Wake::read, *result);
    } else {
      waiter = wake;
    }
  }
  // The waiting side lets go of its channel here, so that the pool thread
  // never holds its last reference (it may end after the loop is gone).
  void stop_waiting() {
    std::lock_guard lock(mutex);
    waiter.reset();
  }
  void complete(long value) {
    std::lock_guard lock(mutex);
    result = value;
    // A full channel holds a wake-up already; the next wait finds the result.
    if (waiter) waiter->try_send(boost::system::error_code{}, Wake::read, value);
    waiter.reset();
  }
};

// The state the streamed body owns until it ends.
struct MediaStream {
  Core core;
  std::string origin;
  std::string token_hash;
  std::string grant_id;
  runtime::Subscription seen;
  std::shared_ptr<confined::File> file;  // shared with an outstanding read
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
  runtime::Permit permit;
  std::shared_ptr<const void> asset;
  asio::any_io_executor pool;
  // The stream's one buffer, shared with an outstanding read; made when a
  // chunk first needs it, since cached chunks go from the file to the socket.
  std::shared_ptr<std::string> buffer{};
  std::shared_ptr<PendingRead> read{};  // at most one at a time
  std::optional<asio::steady_timer> timer{};  // the deadline of a read on the pool
  bool cache_reads = true;  // false once the file system cannot read without waiting
  bool cache_census = true;  // false once the kernel cannot count cached pages
  // Where the last census found every page cached: bytes up to here go by
  // sendfile(2) without asking the kernel again.
  std::uint64_t cached_until = 0;
  // The change counter as the last access check saw it: every withdrawal
  // of access bumps it, so an unmoved counter means unchanged access.
  std::optional<runtime::Subscription> checked{};

  bool allowed() {
    if (checked && !checked->changed()) return true;
    // Marked before the check, so a bump during the check is looked at next time.
    if (checked) {
      checked->mark_seen();
    } else {
      checked.emplace(core.changes().subscribe());
    }
    if (core.media_authorized(origin, token_hash, grant_id)) return true;
    checked.reset();
    return false;
  }
  // Whether the next chunk is better copied through the buffer than sent by
  // sendfile(2): so it is while a long body runs alone. A lone reader on
  // this machine is then what limits the stream, and the copy takes the read
  // of cold cached pages off it, which sendfile leaves to the reader. A short
  // body is mostly in the socket before the reader starts, and beside other
  // streams the cores are the limit: sendfile costs less of them.
  bool copy_alone() const {
    if (remaining <= kCensusSpan) return false;
    const auto& permits = core.stream_permits();
    return permits.available() + 1 >= permits.capacity();
  }
  std::size_t want() const { return static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kMediaChunkSize)); }
  void ensure_buffer() {
    // `remaining` only shrinks, so the first chunk's size fits every later one.
    if (!buffer) buffer = std::make_shared<std::string>(want(), '\0');
  }

  // True when the next chunk is all in the page cache, so that the kernel
  // can send it without this thread waiting for the disk. One census covers
  // the rest of the body up to kCensusSpan; only when part of that is not
  // cached is each chunk counted on its own.
  bool next_cached() {
    if (!cache_census || read) return false;
    if (offset + want() <= cached_until) return true;
    const std::uint64_t span = std::min<std::uint64_t>(remaining, kCensusSpan);
    if (span > want()) {
      auto all = all_cached(file->fd(), offset, span);
      if (!all) {
        cache_census = false;
        return false;
      }
      if (*all) {
        cached_until = offset + span;
        return true;
      }
    }
    auto all = all_cached(file->fd(), offset, want());
    if (!all) cache_census = false;
    return all.value_or(false);
  }

  // Sends the next chunk straight from the file, waiting only for room on
  // the socket. Access is checked before every piece the socket takes, so
  // nothing leaves after a withdrawal, even when room comes at the same
  // moment. False breaks off: the file ended early ("Media changed during
  // read"), access went ("Media access revoked"), the send failed or the
  // peer has gone.
  asio::awaitable<bool> send_cached(tcp::socket& socket) {
    hold_sigpipe();
    std::size_t left = want();
    while (left > 0) {
      if (!allowed()) co_return false;
      auto at = static_cast<off_t>(offset);
      const ssize_t n = ::sendfile(socket.native_handle(), file->fd(), &at, left);
      if (n > 0) {
        const auto sent = static_cast<std::size_t>(n);
        offset += sent;
        remaining -= sent;
        left -= sent;
        continue;
      }
      if (n == 0) co_return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (errno == EPIPE) drop_sigpipe();
        co_return false;
      }
      boost::system::error_code ec;
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    co_return true;
  }

  // The next chunk straight from the page cache, without leaving the
  // connection's thread: its byte count, 0 at the end of the file, -errno,
  // or nothing when the bytes are not cached and the pool must read them.
  std::optional<long> read_cached() {
    if (!cache_reads) return std::nullopt;
    ensure_buffer();
    iovec part{buffer->data(), want()};
    ssize_t n;
    do {
      n = ::preadv2(file->fd(), &part, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN) return std::nullopt;
    if (errno == EOPNOTSUPP) {
      cache_reads = false;
      return std::nullopt;
    }
    return -static_cast<long>(errno);
  }

  // The pool's read of the next chunk: the outstanding one, or a new one at
  // the offset where the last delivered chunk ended.
  std::shared_ptr<PendingRead> current_read() {
    if (read) return read;
    ensure_buffer();
    read = std::make_shared<PendingRead>();
    read->deadline = std::chrono::steady_clock::now() + kMediaReadTimeout;
    asio::post(pool, [r = read, f = file, b = buffer, size = want(), at = offset] {
      ssize_t n;
      do {
        n = ::pread(f->fd(), b->data(), size, static_cast<off_t>(at));
      } while (n < 0 && errno == EINTR);
      r->complete(n < 0 ? -static_cast<long>(errno) : static_cast<long>(n));
    });
    return read;
  }

  // Steps after a read returned `value`: the chunk, or nothing to break off.
  std::optional<std::string_view> finish(long value) {
    if (value < 0) return std::nullopt;   // the read's own error
    if (value == 0) return std::nullopt;  // "Media changed during read"
    if (!allowed()) return std::nullopt;  // "Media access revoked"; the bytes stay unsent
    const auto n = static_cast<std::size_t>(value);
    offset += n;
    remaining -= n;
    return std::string_view(buffer->data(), n);
  }
};

// Writes a chunk read into the buffer, with the access check before every
// piece the socket takes, as send_cached does.
asio::awaitable<bool> write_allowed(MediaStream& s, tcp::socket& socket, std::string_view data) {
  while (!data.empty()) {
    if (!s.allowed()) co_return false;  // "Media access revoked"
    const ssize_t n = ::send(socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    boost::system::error_code ec;
    co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

// The next chunk, or nothing to break the answer off.
asio::awaitable<std::optional<std::string_view>> next_chunk(std::shared_ptr<MediaStream> s) {
  for (;;) {
    if (!s->allowed()) co_return std::nullopt;  // "Media access revoked"
    // A cached chunk is read at once: there is no wait for a bump to cut short.
    if (!s->read) {
      if (auto cached = s->read_cached()) co_return s->finish(*cached);
    }

    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<WakeChannel>(executor, 3);
    auto watcher = s->core.changes().watch([wake] { wake->try_send(boost::system::error_code{}, Wake::changed, 0); });
    // A bump between the access check and the watch counts as well.
    if (s->seen.changed()) {
      s->seen.mark_seen();
      continue;
    }
    // The deadline belongs to the read: bumps re-check access but do not
    // give a stalled read more time.
    const auto read = s->current_read();
    if (!s->timer) s->timer.emplace(executor);
    s->timer->expires_at(read->deadline);
    s->timer->async_wait([wake](boost::system::error_code ec) {
      if (!ec) wake->try_send(boost::system::error_code{}, Wake::deadline, 0);
    });
    read->wait_with(wake);
    struct StopWaiting {
      PendingRead& read;
      ~StopWaiting() { read.stop_waiting(); }
    } stop_waiting{*read};
    auto receive = wake->async_receive(asio::as_tuple(use_awaitable));
    auto [ec, kind, value] = co_await std::move(receive);
    s->timer->cancel();
    if (ec) co_return std::nullopt;
    if (kind == Wake::changed) {
      s->seen.mark_seen();
      continue;
    }
    if (kind == Wake::deadline) co_return std::nullopt;  // "Media read timed out"
    s->read.reset();
    co_return s->finish(value);
  }
}

// The whole body onto the connection's socket: a chunk the page cache holds
// goes by sendfile(2) between the two access checks unless copy_alone says
// otherwise; any other chunk is read into the stream's buffer (on the pool
// when it must wait) and written.
asio::awaitable<bool> send_body(std::shared_ptr<MediaStream> s, tcp::socket& socket) {
  // A page that stops reading (a paused video does) leaves the body waiting
  // for room on the socket, where no chunk comes to re-check access: a
  // withdrawal then ends that wait, so the file and the permit go at once.
  auto executor = co_await asio::this_coro::executor;
  auto sending = std::make_shared<bool>(true);
  const auto watch = s->core.changes().watch([executor, sending, stream = s.get(), &socket] {
    asio::post(executor, [sending, stream, &socket] {
      boost::system::error_code ignored;
      // Still true only while this frame runs, and so while the stream and the socket live.
      if (*sending && !stream->allowed()) socket.cancel(ignored);
    });
  });
  struct Ended {
    bool& sending;
    ~Ended() { sending = false; }
  } ended{*sending};
  boost::system::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) s->cache_census = false;
  while (s->remaining > 0) {
    if (!s->copy_alone() && s->next_cached()) {
      if (!co_await s->send_cached(socket)) co_return false;
      if (!s->allowed()) co_return false;  // "Media access revoked"
      continue;
    }
    auto next = next_chunk(s);
    auto piece = co_await std::move(next);
    if (!piece) co_return false;
    auto written = write_allowed(*s, socket, *piece);
    if (!co_await std::move(written)) co_return false;
  }
  co_return true;
}

}  // namespace

StreamBody media_body(MediaSource source) {
  StreamBody body;
  body.length = source.length;
  auto seen = source.core.changes().subscribe();
  auto stream = std::make_shared<MediaStream>(MediaStream{.core = std::move(source.core),
                                                          .origin = std::move(source.origin),
                                                          .token_hash = std::move(source.token_hash),
                                                          .grant_id = std::move(source.grant_id),
                                                          .seen = std::move(seen),
                                                          .file = std::move(source.file),
                                                          .offset = source.offset,
                                                          .remaining = source.length,
                                                          .permit = std::move(source.permit),
                                                          .asset = std::move(source.asset),
                                                          .pool = std::move(source.pool)});
  body.send = [stream](tcp::socket& socket) { return send_body(stream, socket); };
  return body;
}

}  // namespace quillmoor::http
