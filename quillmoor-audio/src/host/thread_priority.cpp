/*
 * Raises one thread's priority by the strongest means that works and reports which one did. It
 * tries real-time scheduling directly, then through RealtimeKit on the system bus, then a lower
 * nice value from RealtimeKit, and last a nice value set by the process itself. Failures of a step
 * are not reported; they lead on to the next. The bus calls block, up to five of them with a
 * timeout each, so the caller must be a thread that can wait.
 */
#include "quillmoor/audio/host/thread_priority.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

namespace quillmoor::audio::host {
namespace {

// Serves as bus name and as interface name in the requests below.
constexpr const char* kRtkitService = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
// A desktop answers at once; a bus that hangs must not hold the stream.
constexpr int kBusTimeoutMs = 1000;

bool set_fifo(pid_t tid, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // Children of the thread start at the normal policy.
  return ::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

// Real time taken by the process itself: with CAP_SYS_NICE at the wanted
// priority, else within RLIMIT_RTPRIO.
std::optional<int> realtime_by_scheduler(pid_t tid, int wanted) {
  wanted = std::min(wanted, ::sched_get_priority_max(SCHED_FIFO));
  // The full priority is tried before the limit is read, because a privileged process is not held
  // to the limit. Without privilege, wanting 20 under a limit of 10 fails here and succeeds below
  // with 10.
  if (set_fifo(tid, wanted)) return wanted;
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return std::nullopt;
  // The minimum is taken before the cast, since an unlimited value does not fit an int.
  const int allowed = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, rlim_t(wanted)));
  if (set_fifo(tid, allowed)) return allowed;
  return std::nullopt;
}

// Owns a private connection, which libdbus requires to be closed before its last reference is
// dropped.
struct Connection {
  DBusConnection* bus = nullptr;
  ~Connection() {
    if (!bus) return;
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
  }
};

// A unique_ptr does not call its deleter for null, so a failed request or reply needs no special
// case.
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// The system bus, or null where there is none; a connection of our own so
// that closing it touches no one else's.
std::unique_ptr<Connection> system_bus() {
  DBusError error;
  dbus_error_init(&error);
  auto c = std::make_unique<Connection>();
  c->bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  dbus_error_free(&error);
  if (!c->bus) return nullptr;
  // By default libdbus ends the process when a bus connection drops; losing the bus must not stop
  // the program.
  dbus_connection_set_exit_on_disconnect(c->bus, FALSE);
  return c;
}

// Borrows the request and returns a reply the caller owns. A timeout, a lost connection and an
// error reply all come back as null.
Message call(DBusConnection* bus, DBusMessage* request) {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, request, kBusTimeoutMs, &error);
  dbus_error_free(&error);
  return Message(reply);
}

// One of RealtimeKit's integer properties.
std::optional<std::int64_t> rtkit_property(DBusConnection* bus, const char* name) {
  Message request(dbus_message_new_method_call(kRtkitService, kRtkitPath, "org.freedesktop.DBus.Properties", "Get"));
  if (!request) return std::nullopt;
  // The append call takes the address of each string pointer, so the constant needs a variable of
  // its own.
  const char* interface = kRtkitService;
  if (!dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                DBUS_TYPE_INVALID))
    return std::nullopt;
  Message reply = call(bus, request.get());
  if (!reply || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) return std::nullopt;
  DBusMessageIter args, value;
  if (!dbus_message_iter_init(reply.get(), &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT)
    return std::nullopt;
  // Get wraps the property in a variant, so the number sits one level down. Three integer types
  // are widened to one, and any other type counts as no answer.
  dbus_message_iter_recurse(&args, &value);
  switch (dbus_message_iter_get_arg_type(&value)) {
    case DBUS_TYPE_INT32: {
      dbus_int32_t v;
      dbus_message_iter_get_basic(&value, &v);
      return v;
    }
    case DBUS_TYPE_INT64: {
      dbus_int64_t v;
      dbus_message_iter_get_basic(&value, &v);
      return v;
    }
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t v;
      dbus_message_iter_get_basic(&value, &v);
      return v;
    }
    default:
      return std::nullopt;
  }
}

// The value must point to data of exactly the given D-Bus type, as libdbus reads it by that type.
// True means the service answered with a normal reply.
bool rtkit_method(DBusConnection* bus, const char* method, pid_t tid, int type, const void* value) {
  Message request(dbus_message_new_method_call(kRtkitService, kRtkitPath, kRtkitService, method));
  if (!request) return false;
  const dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
  if (!dbus_message_append_args(request.get(), DBUS_TYPE_UINT64, &thread, type, value, DBUS_TYPE_INVALID))
    return false;
  Message reply = call(bus, request.get());
  return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

// RealtimeKit grants real time only to a process whose real-time threads
// cannot hold a core for longer than its limit.
bool bound_realtime_cpu(std::int64_t usec_max) {
  if (usec_max <= 0) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
  // Staying within the hard limit means no privilege is needed: with 200000 from the service and
  // no hard limit both become 200000; with a hard limit of 100000 both become that. This covers
  // the whole process, and an unprivileged one cannot raise the hard limit again.
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, rlim_t(usec_max));
  if (limit.rlim_cur == wanted && limit.rlim_max == wanted) return true;
  limit.rlim_cur = limit.rlim_max = wanted;
  return ::setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

int current_nice(pid_t tid) {
  // -1 is a valid nice value, so only errno tells it from a failure, and it must be cleared first.
  // A failure counts as 0, the normal level.
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? value : 0;
}

// The lowest nice value RLIMIT_NICE lets the thread take by itself.
int lowest_own_nice(pid_t tid) {
  rlimit limit{};
  const int now = current_nice(tid);
  if (::getrlimit(RLIMIT_NICE, &limit) != 0) return now;
  if (limit.rlim_cur == RLIM_INFINITY) return -20;
  // The limit counts upwards from nice 20: 30 allows -10, and 40 or more allows -20. A limit of 0
  // would give 20, so the present value wins and the result is never worse than it.
  return std::min(now, std::max(-20, 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40))));
}

}  // namespace

ThreadPriority raise_audio_thread(pid_t tid) {
  if (auto level = realtime_by_scheduler(tid, kAudioRealtimePriority))
    return {ThreadPriority::Kind::realtime, *level, "scheduler"};

  const auto bus = system_bus();
  if (bus) {
    const auto max = rtkit_property(bus->bus, "MaxRealtimePriority");
    const auto rttime = rtkit_property(bus->bus, "RTTimeUSecMax");
    // The CPU limit must be in place before the request, and it is touched only once both
    // properties have been read.
    if (max && *max > 0 && rttime && bound_realtime_cpu(*rttime)) {
      const dbus_uint32_t level = static_cast<dbus_uint32_t>(std::min<std::int64_t>(*max, kAudioRealtimePriority));
      if (rtkit_method(bus->bus, "MakeThreadRealtime", tid, DBUS_TYPE_UINT32, &level))
        return {ThreadPriority::Kind::realtime, static_cast<int>(level), "rtkit"};
    }
  }

  const int before = current_nice(tid);
  // These two bound the last loop: from 0 with -10 allowed it tries -10 up to -1 and stops at the
  // first that is taken. When they are equal it does not run.
  const int own = lowest_own_nice(tid);
  if (bus) {
    const auto min_nice = rtkit_property(bus->bus, "MinNiceLevel");
    // The service is asked only when it offers more than the process can take alone.
    if (min_nice && *min_nice < own) {
      const dbus_int32_t level = static_cast<dbus_int32_t>(*min_nice);
      if (rtkit_method(bus->bus, "MakeThreadHighPriority", tid, DBUS_TYPE_INT32, &level))
        return {ThreadPriority::Kind::nice, static_cast<int>(level), "rtkit"};
    }
  }
  // Without privilege the kernel takes a nice value only down to its limit.
  for (int level = own; level < before; ++level)
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), level) == 0)
      return {ThreadPriority::Kind::nice, level, "nice"};
  // Nothing worked, so the thread keeps the priority it had.
  return {};
}

}  // namespace quillmoor::audio::host
