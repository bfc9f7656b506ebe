#include "common/bus.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/plain_log.h"
#include "common/service_stats.h"

namespace commonpkg {

std::string CloseNotice::Text() const {
  return "Exception (" + std::to_string(code) + ") Reason: " + Quote(reason);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr amqp_channel_t kChannel = 1;
constexpr int kFrameMax = 131072;
// Failures that carry no AMQP reply code (network, heartbeats, time-outs) are reported
// with the frame-error code.
constexpr int kNoReplyCode = 501;

struct ConnectionDeleter {
  void operator()(amqp_connection_state_t c) const { (void)amqp_destroy_connection(c); }
};
using ConnectionHandle = std::unique_ptr<amqp_connection_state_t_, ConnectionDeleter>;

// The I/O thread's wake-up: other threads write it after queueing work.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  int fd() const { return fd_; }
  void Notify() {
    const uint64_t one = 1;
    // Fails only when the counter is about to overflow, and then the thread is awake.
    (void)!::write(fd_, &one, sizeof one);
  }
  void Drain() {
    uint64_t count;
    (void)!::read(fd_, &count, sizeof count);  // EAGAIN: nothing to drain
  }

 private:
  const int fd_;
};

// An envelope filled by amqp_consume_message; destroyed only once filled.
class Envelope {
 public:
  Envelope() { std::memset(&env_, 0, sizeof env_); }
  ~Envelope() {
    if (filled_) amqp_destroy_envelope(&env_);
  }
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  amqp_envelope_t* get() { return &env_; }
  void MarkFilled() { filled_ = true; }

 private:
  amqp_envelope_t env_;
  bool filled_ = false;
};

std::string toString(amqp_bytes_t b) {
  if (b.len == 0) return std::string();
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

// The library takes non-const pointers for data it only reads.
amqp_bytes_t toBytes(std::string_view s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

timeval toTimeval(milliseconds d) {
  if (d < milliseconds(1)) d = milliseconds(1);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

Delivery toDelivery(const amqp_envelope_t& env) {
  Delivery d;
  // One allocation as before, with room for the decoder's padding.
  d.body.reserve(env.message.body.len + kBodyPadding);
  d.body.assign(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
  d.exchange = toString(env.exchange);
  d.routingKey = toString(env.routing_key);
  d.consumerTag = toString(env.consumer_tag);
  d.deliveryTag = env.delivery_tag;
  const amqp_basic_properties_t& p = env.message.properties;
  auto text = [&p](amqp_flags_t flag, amqp_bytes_t value) -> std::optional<std::string> {
    if ((p._flags & flag) == 0) return std::nullopt;
    return toString(value);
  };
  d.contentType = text(AMQP_BASIC_CONTENT_TYPE_FLAG, p.content_type);
  d.correlationId = text(AMQP_BASIC_CORRELATION_ID_FLAG, p.correlation_id);
  d.replyTo = text(AMQP_BASIC_REPLY_TO_FLAG, p.reply_to);
  d.contentEncoding = text(AMQP_BASIC_CONTENT_ENCODING_FLAG, p.content_encoding);
  if (p._flags & AMQP_BASIC_HEADERS_FLAG) {
    std::vector<std::string> names;
    for (int i = 0; i < p.headers.num_entries; ++i) {
      names.push_back(toString(p.headers.entries[i].key));
    }
    d.headerNames = std::move(names);
  }
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) d.deliveryMode = p.delivery_mode;
  if (p._flags & AMQP_BASIC_PRIORITY_FLAG) d.priority = p.priority;
  d.expiration = text(AMQP_BASIC_EXPIRATION_FLAG, p.expiration);
  d.messageId = text(AMQP_BASIC_MESSAGE_ID_FLAG, p.message_id);
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) d.timestamp = p.timestamp;
  d.type = text(AMQP_BASIC_TYPE_FLAG, p.type);
  d.userId = text(AMQP_BASIC_USER_ID_FLAG, p.user_id);
  d.appId = text(AMQP_BASIC_APP_ID_FLAG, p.app_id);
  d.clusterId = text(AMQP_BASIC_CLUSTER_ID_FLAG, p.cluster_id);
  return d;
}

// What an RPC reply that is not NORMAL means.
struct Refusal {
  enum Kind { kChannelClosed, kConnectionClosed, kLibrary, kOther } kind = kOther;
  CloseNotice notice;
  std::string text;
};

Refusal describeReply(const amqp_rpc_reply_t& r) {
  Refusal out;
  switch (r.reply_type) {
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        out.kind = Refusal::kChannelClosed;
        out.notice = CloseNotice{true, m->reply_code, toString(m->reply_text)};
      } else if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        out.kind = Refusal::kConnectionClosed;
        out.notice = CloseNotice{false, m->reply_code, toString(m->reply_text)};
      } else {
        out.text = "unexpected server reply, method " + std::to_string(r.reply.id);
        return out;
      }
      out.text = out.notice.Text();
      return out;
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      out.kind = Refusal::kLibrary;
      out.text = amqp_error_string2(r.library_error);
      out.notice = CloseNotice{false, kNoReplyCode, out.text};
      return out;
    default:
      out.text = "missing reply from the client library";
      return out;
  }
}

// A socket descriptor until it is handed to the library.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;

  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Connects a non-blocking TCP socket to host:port before the deadline, trying each
// address in turn. The library's own connect loses the reason of a failure, which is
// what an operator needs ("Connection refused", "No route to host").
Result<int> connectTcp(const char* host, int port, steady_clock::time_point deadline,
                       const std::string& where) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host, service.c_str(), &hints, &found); rc != 0) {
    return Error::Text("dial " + where + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  int lastErrno = ETIMEDOUT;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    SocketFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      lastErrno = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastErrno = errno;
        continue;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      pollfd p = {fd.get(), POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) return Error::Sys("dial", where, ETIMEDOUT);
      int soError = 0;
      socklen_t len = sizeof soError;
      if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        soError = errno;
      }
      if (soError != 0) {
        lastErrno = soError;
        continue;
      }
    }
    const int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // latency only
    return fd.Release();
  }
  return Error::Sys("dial", where, lastErrno);
}

void sendConnectionCloseOk(amqp_connection_state_t c) {
  amqp_connection_close_ok_t ok{};
  (void)amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);  // the broker closes anyway
}

// The body bytes held over all consumers of one connection. Consumers add and remove;
// the I/O thread reads the total to decide whether to read the socket. Thread-safe.
class Holding {
 public:
  Holding(int64_t max, EventFd* wake) : max_(max), wake_(wake) {}

  int64_t max() const { return max_; }
  int64_t total() const { return total_.load(); }
  int64_t peak() const { return peak_.load(); }

  // I/O thread.
  void Add(int64_t n) {
    const int64_t now = total_.fetch_add(n) + n;
    if (now > peak_.load()) peak_.store(now);  // only the I/O thread adds
  }
  // Forwarders. Crossing below the low-water mark wakes the I/O thread, which may be
  // waiting for exactly that to read again.
  void Remove(int64_t n) {
    const int64_t before = total_.fetch_sub(n);
    const int64_t low = max_ / 2;
    if (before >= low && before - n < low) wake_->Notify();
  }

 private:
  const int64_t max_;
  EventFd* const wake_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> peak_{0};
};

// One consumed queue: holds its deliveries in broker order and forwards them, one at a
// time, into the hand-off queue on its own thread. Thread-safe.
class Consumer {
 public:
  Consumer(DeliveryQueue out, Holding* holding)
      : out_(std::move(out)), holding_(holding), forwarder_([this] { forward(); }) {}

  // Drops what is held, closes the hand-off queue and waits for the forwarder.
  ~Consumer() {
    {
      MutexLock lock(&mu_);
      stopping_ = true;
      held_.clear();
      holding_->Remove(heldBytes_);
      heldBytes_ = 0;
      cv_.SignalAll();
    }
    out_->Close();
    forwarder_.join();
  }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  const DeliveryQueue& queue() const { return out_; }

  // Appends a delivery to the holding; waits only for the short lock. True when the
  // holding was empty: the forwarder may be waiting, and Wake() must follow. I/O thread.
  [[nodiscard]] bool Hold(Delivery d) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (ended_ || stopping_) return false;
    const auto n = static_cast<int64_t>(d.body.size());
    heldBytes_ += n;
    holding_->Add(n);
    const bool wasEmpty = held_.empty();
    held_.push_back(std::move(d));
    return wasEmpty;
  }

  // Wakes the forwarder if it waits for a delivery. Called without the lock, so a woken
  // forwarder does not run into it.
  void Wake() { cv_.Signal(); }

  // Ends the delivery stream: what is held is still passed on, then the hand-off
  // queue closes. I/O thread.
  void End() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    ended_ = true;
    cv_.Signal();
  }

 private:
  void forward() EXCLUDES(mu_) {
    while (true) {
      Delivery d;
      {
        MutexLock lock(&mu_);
        while (held_.empty() && !ended_ && !stopping_) {
          cv_.Wait(&mu_);
        }
        if (stopping_ || held_.empty()) break;
        d = std::move(held_.front());
        held_.pop_front();
        const auto n = static_cast<int64_t>(d.body.size());
        heldBytes_ -= n;
        holding_->Remove(n);
      }
      // False only once the hand-off queue is closed; the delivery is then dropped.
      (void)out_->Send(std::move(d));
    }
    out_->Close();
  }

  const DeliveryQueue out_;
  Holding* const holding_;
  Mutex mu_;  // guards the holding and the flags below
  CondVar cv_;
  std::deque<Delivery> held_ GUARDED_BY(mu_);
  int64_t heldBytes_ GUARDED_BY(mu_) = 0;  // body bytes in held_
  bool ended_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread forwarder_;
};

// The connection, its one channel and the I/O thread that owns both. The fields
// without a lock belong to the I/O thread (the constructor and destructor run while it
// is not running).
class ConnectionImpl final : public Connection, public Channel {
 public:
  ConnectionImpl(ConnectionHandle conn, std::unique_ptr<EventFd> wake, int64_t maxHeldBytes)
      : conn_(std::move(conn)), wake_(std::move(wake)), holding_(maxHeldBytes, wake_.get()) {
    heartbeat_ = std::chrono::seconds(amqp_get_heartbeat(conn_.get()));
    // Wake at least twice per heartbeat interval so the library sends heartbeats and
    // notices missing ones.
    pollMillis_ = heartbeat_.count() > 0 ? static_cast<int>(heartbeat_.count()) * 500 : 5000;
    io_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  ~ConnectionImpl() override {
    io_.request_stop();
    wake_->Notify();
    io_.join();
    consumers_.clear();
    MutexLock lock(&noticeMu_);
    destroyed_ = true;
    noticeCv_.SignalAll();
    while (waiters_ > 0) {
      noticeCv_.Wait(&noticeMu_);
    }
  }

  Result<Channel*> OpenChannel() override {
    Error err = call([this]() -> Error {
      if (Error e = usable(); !e.ok()) return e;
      if (channelState_ != ChannelState::kNotOpen) return Error::Text("channel already opened");
      if (amqp_channel_open(c(), kChannel) == nullptr) return rpcFailure();
      channelState_ = ChannelState::kOpen;
      return Error();
    });
    if (!err.ok()) return err;
    return static_cast<Channel*>(this);
  }

  CloseNotice WaitClosed() EXCLUDES(noticeMu_) override {
    MutexLock lock(&noticeMu_);
    ++waiters_;
    while (notices_.empty() && !destroyed_) {
      noticeCv_.Wait(&noticeMu_);
    }
    --waiters_;
    noticeCv_.SignalAll();
    if (notices_.empty()) return CloseNotice{false, 0, "connection closed by the client"};
    CloseNotice n = std::move(notices_.front());
    notices_.pop_front();
    return n;
  }

  Error CancelConsumers() override {
    return call([this]() -> Error {
      if (Error e = channelUsable(); !e.ok()) return e;
      std::vector<std::string> tags;
      for (const auto& [tag, consumer] : byTag_) tags.push_back(tag);
      for (const std::string& tag : tags) {
        // Reads while reading is paused too: the reply comes after every delivery the
        // broker sent this consumer, and the library queues those on the way.
        if (amqp_basic_cancel(c(), kChannel, toBytes(tag)) == nullptr) return rpcFailure();
      }
      // Hold the deliveries read ahead of the replies before the streams end.
      while (amqp_frames_enqueued(c()) && !lost_) {
        readOne();
      }
      if (lost_) return Error::Text(closedText_);
      for (const std::string& tag : tags) {
        auto it = byTag_.find(tag);
        if (it == byTag_.end()) continue;  // the broker cancelled it meanwhile
        it->second->End();
        byTag_.erase(it);
      }
      return Error();
    });
  }

  BusStats Stats() override {
    BusStats s;
    s.heldBytes = holding_.total();
    s.peakHeldBytes = holding_.peak();
    s.readingPaused = paused_.load();
    s.pauses = pauses_.load();
    s.heartbeatsSent = heartbeatsSent_.load();
    return s;
  }

  Error PublishWithProperties(std::string_view exchange, std::string_view key,
                              const PublishProperties& properties, std::string_view body) override {
    return call([&]() -> Error {
      if (Error e = channelUsable(); !e.ok()) return e;
      amqp_basic_properties_t props;
      std::memset(&props, 0, sizeof props);
      if (properties.contentType) {
        props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
        props.content_type = toBytes(*properties.contentType);
      }
      if (properties.correlationId) {
        props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
        props.correlation_id = toBytes(*properties.correlationId);
      }
      if (properties.replyTo) {
        props._flags |= AMQP_BASIC_REPLY_TO_FLAG;
        props.reply_to = toBytes(*properties.replyTo);
      }
      const int rc = publishFrames(exchange, key, props, body);
      if (rc == AMQP_STATUS_OK) return Error();
      std::string text = amqp_error_string2(rc);
      if (socketGone(rc)) lose(CloseNotice{false, kNoReplyCode, text});
      return Error::Text(std::move(text));
    });
  }

  Error DeclareExchange(std::string_view name, std::string_view kind) override {
    return call([&]() -> Error {
      if (Error e = channelUsable(); !e.ok()) return e;
      if (amqp_exchange_declare(c(), kChannel, toBytes(name), toBytes(kind), /*passive=*/0,
                                /*durable=*/1, /*auto_delete=*/0, /*internal=*/0,
                                amqp_empty_table) == nullptr) {
        return rpcFailure();
      }
      return Error();
    });
  }

  Result<DeclaredQueue> DeclareQueue(std::string_view name, bool exclusive) override {
    DeclaredQueue out;
    Error err = call([&]() -> Error {
      if (Error e = channelUsable(); !e.ok()) return e;
      // A fresh table for every declaration; the library does not copy it.
      amqp_table_entry_t ttl;
      ttl.key = amqp_cstring_bytes("x-message-ttl");
      ttl.value.kind = AMQP_FIELD_KIND_I32;
      ttl.value.value.i32 = 5000;
      amqp_table_t args;
      args.num_entries = 1;
      args.entries = &ttl;
      const amqp_queue_declare_ok_t* ok =
          amqp_queue_declare(c(), kChannel, toBytes(name), /*passive=*/0, /*durable=*/0,
                             exclusive ? 1 : 0, /*auto_delete=*/1, args);
      if (ok == nullptr) return rpcFailure();
      out.name = toString(ok->queue);
      out.messageCount = ok->message_count;
      out.consumerCount = ok->consumer_count;
      return Error();
    });
    if (!err.ok()) return err;
    return out;
  }

  Error BindQueue(std::string_view queue, std::string_view key,
                  std::string_view exchange) override {
    return call([&]() -> Error {
      if (Error e = channelUsable(); !e.ok()) return e;
      if (amqp_queue_bind(c(), kChannel, toBytes(queue), toBytes(exchange), toBytes(key),
                          amqp_empty_table) == nullptr) {
        return rpcFailure();
      }
      return Error();
    });
  }

  Result<DeliveryQueue> StartConsuming(std::string_view queue,
                                       std::string_view consumerTag) override {
    DeliveryQueue out;
    Error err = call([&]() -> Error {
      if (Error e = channelUsable(); !e.ok()) return e;
      const amqp_basic_consume_ok_t* ok =
          amqp_basic_consume(c(), kChannel, toBytes(queue), toBytes(consumerTag),
                             /*no_local=*/0, /*no_ack=*/1, /*exclusive=*/0, amqp_empty_table);
      if (ok == nullptr) return rpcFailure();
      // The reply lives in the library's pool until the next release: copy the tag now.
      std::string tag = toString(ok->consumer_tag);
      auto consumer =
          std::make_unique<Consumer>(std::make_shared<HandoffQueue<Delivery>>(), &holding_);
      out = consumer->queue();
      byTag_[std::move(tag)] = consumer.get();
      consumers_.push_back(std::move(consumer));
      return Error();
    });
    if (!err.ok()) return err;
    return out;
  }

 private:
  enum class ChannelState { kNotOpen, kOpen, kClosed };

  struct Task {
    std::function<Error()> fn;
    std::promise<Error> done;
  };

  amqp_connection_state_t c() const { return conn_.get(); }

  // Runs fn on the I/O thread and waits for its result. Takes tasksMu_.
  Error call(std::function<Error()> fn) EXCLUDES(tasksMu_) {
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    std::future<Error> result = task->done.get_future();
    {
      MutexLock lock(&tasksMu_);
      if (!accepting_) return Error::Text(rejectText_);
      tasks_.push_back(task);
    }
    wake_->Notify();
    return result.get();
  }

  void run(std::stop_token st) {
    while (!st.stop_requested() && !lost_) {
      TheServiceStats().NoteIoStep();
      runTasks();
      if (lost_) break;
      const auto now = steady_clock::now();
      updateReading(now);
      if (amqp_frames_enqueued(c())) {
        // Frames that an operation read ahead of its reply are in memory already; they
        // are taken into the holding even while reading is paused.
        readOne();
        continue;
      }
      if (reading_ == Reading::kOn && amqp_data_in_buffer(c())) {
        // Frames already read sit in the library, where poll() cannot see them.
        readOne();
        continue;
      }
      wakeForwarders();
      const bool listen = reading_ != Reading::kPaused;
      pollfd fds[2] = {{amqp_get_sockfd(c()), static_cast<short>(listen ? POLLIN : 0), 0},
                       {wake_->fd(), POLLIN, 0}};
      int timeout = pollMillis_;
      if (reading_ != Reading::kOn) {
        timeout = static_cast<int>(std::clamp<int64_t>(
            std::chrono::duration_cast<milliseconds>(nextHeartbeat_ - now).count(), 0,
            pollMillis_));
      }
      TheServiceStats().ioBusySince.store(0);
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        lose(CloseNotice{false, kNoReplyCode, std::strerror(errno)});
        break;
      }
      TheServiceStats().NoteIoStep();
      if (fds[1].revents != 0) wake_->Drain();
      if (reading_ == Reading::kOn) {
        // Also after a quiet interval: heartbeats are sent and checked inside the library.
        readOne();
        continue;
      }
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        // A broken socket is read whatever the holding, so its failure is reported.
        readOne();
        continue;
      }
      if (reading_ == Reading::kResuming &&
          ((fds[0].revents & POLLIN) != 0 || steady_clock::now() >= resumeGiveUp_)) {
        reading_ = Reading::kOn;
        readOne();
        continue;
      }
      sendHeartbeatIfDue(steady_clock::now());
    }
    wakeForwarders();
    shutDown();
  }

  // Pauses reading when the holding is full and resumes it below half the bound.
  //
  // While the socket is not read, the library's receive-heartbeat deadline (last read
  // + 2 heartbeats) passes unnoticed. The library's next read then gives up at once
  // with a heartbeat time-out if the socket is empty at that moment, although the
  // broker is fine. After a pause of a heartbeat interval or more, the first read
  // therefore waits until the socket is readable (the broker sends at least a
  // heartbeat every interval); only after two more intervals of silence does the
  // library judge the connection.
  void updateReading(steady_clock::time_point now) {
    const int64_t held = holding_.total();
    if (reading_ != Reading::kPaused) {
      if (held < holding_.max()) return;
      reading_ = Reading::kPaused;
      paused_.store(true);
      pauses_.fetch_add(1);
      pausedAt_ = now;
      nextHeartbeat_ = now;  // the library may not have sent one for almost an interval
      sendHeartbeatIfDue(now);
      return;
    }
    if (held >= holding_.max() / 2) return;
    paused_.store(false);
    const bool stale = heartbeat_.count() > 0 && now - pausedAt_ >= heartbeat_;
    reading_ = stale ? Reading::kResuming : Reading::kOn;
    resumeGiveUp_ = now + 2 * heartbeat_;
  }

  // The library sends heartbeats only while it waits for frames; while reading is
  // paused the I/O thread sends them, twice per interval.
  void sendHeartbeatIfDue(steady_clock::time_point now) {
    if (heartbeat_.count() == 0 || now < nextHeartbeat_) return;
    amqp_frame_t hb;
    std::memset(&hb, 0, sizeof hb);
    hb.frame_type = AMQP_FRAME_HEARTBEAT;
    hb.channel = 0;
    if (const int rc = amqp_send_frame(c(), &hb); rc != AMQP_STATUS_OK) {
      lose(CloseNotice{false, kNoReplyCode, amqp_error_string2(rc)});
      return;
    }
    heartbeatsSent_.fetch_add(1);
    nextHeartbeat_ = now + std::chrono::duration_cast<milliseconds>(heartbeat_) / 2;
  }

  // basic.publish built from its frames. amqp_basic_publish reads the socket first
  // once the receive-heartbeat deadline has passed, which it does while reading is
  // paused: that read would take in up to a frame-max of deliveries per publish, and
  // report a false heartbeat time-out if the socket happened to be empty.
  int publishFrames(std::string_view exchange, std::string_view key,
                    const amqp_basic_properties_t& props, std::string_view body) {
    amqp_basic_publish_t m;
    std::memset(&m, 0, sizeof m);
    m.exchange = toBytes(exchange);
    m.routing_key = toBytes(key);
    if (const int rc = amqp_send_method(c(), kChannel, AMQP_BASIC_PUBLISH_METHOD, &m);
        rc != AMQP_STATUS_OK) {
      return rc;
    }
    amqp_frame_t f;
    std::memset(&f, 0, sizeof f);
    f.frame_type = AMQP_FRAME_HEADER;
    f.channel = kChannel;
    f.payload.properties.class_id = AMQP_BASIC_CLASS;
    f.payload.properties.body_size = body.size();
    f.payload.properties.decoded = const_cast<amqp_basic_properties_t*>(&props);
    if (const int rc = amqp_send_frame(c(), &f); rc != AMQP_STATUS_OK) return rc;
    // A frame's header and end marker take 8 bytes of frame-max.
    const size_t fragment = static_cast<size_t>(amqp_get_frame_max(c())) - 8;
    for (size_t off = 0; off < body.size(); off += fragment) {
      f.frame_type = AMQP_FRAME_BODY;
      f.payload.body_fragment = toBytes(body.substr(off, fragment));
      if (const int rc = amqp_send_frame(c(), &f); rc != AMQP_STATUS_OK) return rc;
    }
    return AMQP_STATUS_OK;
  }

  void runTasks() EXCLUDES(tasksMu_) {
    std::deque<std::shared_ptr<Task>> batch;
    {
      MutexLock lock(&tasksMu_);
      batch.swap(tasks_);
    }
    if (!batch.empty()) wakeForwarders();  // a task may wait for the broker
    for (const std::shared_ptr<Task>& task : batch) {
      if (lost_) {
        task->done.set_value(Error::Text(closedText_));
        continue;
      }
      task->done.set_value(task->fn());
      amqp_maybe_release_buffers(c());
    }
  }

  // Stops taking work, fails what is queued and closes the connection.
  void shutDown() EXCLUDES(tasksMu_) {
    std::deque<std::shared_ptr<Task>> rest;
    {
      MutexLock lock(&tasksMu_);
      accepting_ = false;
      rejectText_ = lost_ ? closedText_ : "connection is closed";
      rest.swap(tasks_);
    }
    for (const std::shared_ptr<Task>& task : rest) {
      task->done.set_value(Error::Text(lost_ ? closedText_ : "connection is closed"));
    }
    if (!lost_) {
      // Closed by its owner: say goodbye so the broker does not log a lost client.
      (void)amqp_connection_close(c(), AMQP_REPLY_SUCCESS);
    }
    conn_.reset();
  }

  // Reads what the library has or the socket offers, without waiting.
  void readOne() {
    amqp_maybe_release_buffers(c());
    Envelope env;
    timeval zero{0, 0};
    const amqp_rpc_reply_t r = amqp_consume_message(c(), env.get(), &zero, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      env.MarkFilled();
      dispatch(*env.get());
      return;
    }
    if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return;
    if (r.library_error == AMQP_STATUS_TIMEOUT) return;
    if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // Another frame than a delivery is first in line; the library put it back and
      // would return it again on every consume call.
      takeFrame();
      return;
    }
    lose(CloseNotice{false, kNoReplyCode, amqp_error_string2(r.library_error)});
  }

  void takeFrame() {
    amqp_frame_t frame;
    timeval zero{0, 0};
    const int rc = amqp_simple_wait_frame_noblock(c(), &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) return;
    if (rc != AMQP_STATUS_OK) {
      lose(CloseNotice{false, kNoReplyCode, amqp_error_string2(rc)});
      return;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    switch (frame.payload.method.id) {
      case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* m = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
        CloseNotice n{false, m->reply_code, toString(m->reply_text)};
        sendConnectionCloseOk(c());
        lose(std::move(n));
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* m = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
        CloseNotice n{true, m->reply_code, toString(m->reply_text)};
        channelClosedByBroker(n);
        post(std::move(n));
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        // The broker cancelled a consumer (its queue was deleted): that stream ends.
        const auto* m = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
        auto it = byTag_.find(toString(m->consumer_tag));
        if (it != byTag_.end()) {
          it->second->End();
          byTag_.erase(it);
        }
        return;
      }
      default:
        return;
    }
  }

  void dispatch(const amqp_envelope_t& env) {
    auto it = byTag_.find(toString(env.consumer_tag));
    if (it == byTag_.end()) return;  // a consumer that has already ended
    if (it->second->Hold(toDelivery(env))) toWake_.push_back(it->second);
    if (toWake_.size() >= kWakeBatch) wakeForwarders();
  }

  // Forwarders are woken once the frames of a read are taken, not after each delivery:
  // a forwarder then finds several waiting, and each wake-up costs a system call.
  void wakeForwarders() {
    for (Consumer* consumer : toWake_) consumer->Wake();
    toWake_.clear();
  }

  // The error of a failed RPC; a refusal that closed the channel or the connection
  // also updates their state.
  Error rpcFailure() {
    Refusal r = describeReply(amqp_get_rpc_reply(c()));
    switch (r.kind) {
      case Refusal::kChannelClosed:
        channelClosedByBroker(r.notice);
        break;
      case Refusal::kConnectionClosed:
        sendConnectionCloseOk(c());
        lose(r.notice);
        break;
      case Refusal::kLibrary:
        // Network failures, missed heartbeats and time-outs (after which the library
        // has closed the socket) leave the connection unusable.
        lose(r.notice);
        break;
      case Refusal::kOther:
        break;
    }
    return Error::Text(r.text);
  }

  void channelClosedByBroker(const CloseNotice& n) {
    amqp_channel_close_ok_t ok{};
    // Without close-ok the broker would wait and answer nothing more on this channel.
    (void)amqp_send_method(c(), kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    channelState_ = ChannelState::kClosed;
    channelClosedText_ = "channel is closed: " + n.Text();
    endStreams();
  }

  void lose(CloseNotice n) {
    if (lost_) return;
    lost_ = true;
    closedText_ = "connection is closed: " + n.Text();
    endStreams();
    post(std::move(n));
  }

  void endStreams() {
    for (auto& [tag, consumer] : byTag_) {
      consumer->End();
    }
    byTag_.clear();
  }

  void post(CloseNotice n) EXCLUDES(noticeMu_) {
    MutexLock lock(&noticeMu_);
    notices_.push_back(std::move(n));
    noticeCv_.SignalAll();
  }

  static bool socketGone(int status) {
    switch (status) {
      case AMQP_STATUS_SOCKET_ERROR:
      case AMQP_STATUS_CONNECTION_CLOSED:
      case AMQP_STATUS_HEARTBEAT_TIMEOUT:
      case AMQP_STATUS_SOCKET_CLOSED:
      case AMQP_STATUS_SSL_ERROR:
      case AMQP_STATUS_TIMEOUT:
        return true;
      default:
        return false;
    }
  }

  Error usable() const {
    if (lost_) return Error::Text(closedText_);
    return Error();
  }

  Error channelUsable() const {
    if (lost_) return Error::Text(closedText_);
    switch (channelState_) {
      case ChannelState::kNotOpen:
        return Error::Text("channel is not open");
      case ChannelState::kClosed:
        return Error::Text(channelClosedText_);
      case ChannelState::kOpen:
        break;
    }
    return Error();
  }

  // I/O thread.
  ConnectionHandle conn_;
  ChannelState channelState_ = ChannelState::kNotOpen;
  std::string channelClosedText_;
  bool lost_ = false;
  std::string closedText_;
  std::map<std::string, Consumer*> byTag_;            // consumers whose stream is live
  std::vector<std::unique_ptr<Consumer>> consumers_;  // every consumer, until destruction
  std::vector<Consumer*> toWake_;  // given deliveries since their forwarders were woken
  static constexpr size_t kWakeBatch = 32;
  int pollMillis_ = 5000;
  std::chrono::seconds heartbeat_{0};  // negotiated; 0: none
  // kResuming: the holding has room again, but the first read waits for the socket to
  // be readable (see updateReading).
  enum class Reading { kOn, kPaused, kResuming };
  Reading reading_ = Reading::kOn;
  steady_clock::time_point pausedAt_;
  steady_clock::time_point nextHeartbeat_;  // while not reading
  steady_clock::time_point resumeGiveUp_;   // kResuming: read anyway from then on

  const std::unique_ptr<EventFd> wake_;
  Holding holding_;  // written by the consumers, which the I/O thread destroys first

  // Written by the I/O thread, read by Stats().
  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> pauses_{0};
  std::atomic<uint64_t> heartbeatsSent_{0};

  Mutex tasksMu_;  // guards the work handed to the I/O thread
  std::deque<std::shared_ptr<Task>> tasks_ GUARDED_BY(tasksMu_);
  bool accepting_ GUARDED_BY(tasksMu_) = true;
  std::string rejectText_ GUARDED_BY(tasksMu_);

  Mutex noticeMu_;  // guards the close notices and their waiters
  CondVar noticeCv_;
  std::deque<CloseNotice> notices_ GUARDED_BY(noticeMu_);
  int waiters_ GUARDED_BY(noticeMu_) = 0;
  bool destroyed_ GUARDED_BY(noticeMu_) = false;

  std::jthread io_;  // last: started once every field above exists
};

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Dial(const std::string& uri,
                                                     const ConnectOptions& options) {
  // amqp_parse_url parses in place and points into this copy.
  std::vector<char> url(uri.begin(), uri.end());
  url.push_back('\0');
  amqp_connection_info info;
  int rc = amqp_parse_url(url.data(), &info);
  if (rc != AMQP_STATUS_OK) {
    return Error::Text(std::string("dial: cannot parse the broker URI: ") + amqp_error_string2(rc));
  }
  const std::string where = std::string(info.host) + ":" + std::to_string(info.port);
  if (options.maxHeldBytes <= 0)
    return Error::Text("dial " + where + ": maxHeldBytes must be positive");
  const auto deadline = steady_clock::now() + options.timeout;

  ConnectionHandle conn(amqp_new_connection());
  if (!conn) return Error::Text("dial " + where + ": cannot allocate a connection");
  amqp_socket_t* socket =
      info.ssl ? amqp_ssl_socket_new(conn.get()) : amqp_tcp_socket_new(conn.get());
  if (socket == nullptr) return Error::Text("dial " + where + ": cannot create a socket");
  if (info.ssl) {
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    rc = amqp_ssl_socket_set_cacert(socket, options.caCertFile.c_str());
    if (rc != AMQP_STATUS_OK) {
      return Error::Text("dial " + where + ": cannot load CA certificates from " +
                         options.caCertFile + ": " + amqp_error_string2(rc));
    }
  }

  if (info.ssl) {
    // Connect and TLS handshake, both within the timeout.
    const timeval connectTimeout = toTimeval(options.timeout);
    rc = amqp_socket_open_noblock(socket, info.host, info.port, &connectTimeout);
    if (rc != AMQP_STATUS_OK) return Error::Text("dial " + where + ": " + amqp_error_string2(rc));
  } else {
    Result<int> fd = connectTcp(info.host, info.port, deadline, where);
    if (!fd.ok()) return fd.error();
    amqp_tcp_socket_set_sockfd(socket, fd.value());  // the connection closes it from now on
  }

  // The handshake gets what is left of the attempt's budget.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  if (left <= milliseconds(0)) {
    return Error::Text("dial " + where + ": " + amqp_error_string2(AMQP_STATUS_TIMEOUT));
  }
  const timeval handshakeTimeout = toTimeval(left);
  (void)amqp_set_handshake_timeout(conn.get(), &handshakeTimeout);  // fails only for a bad value

  const char* vhost = info.vhost[0] == '\0' ? "/" : info.vhost;
  const amqp_rpc_reply_t login = amqp_login(conn.get(), vhost, /*channel_max=*/0, kFrameMax,
                                            static_cast<int>(options.heartbeat.count()),
                                            AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    const Refusal r = describeReply(login);
    if (r.kind == Refusal::kConnectionClosed) sendConnectionCloseOk(conn.get());
    return Error::Text("dial " + where + ": " + r.text);
  }

  // A broker that stops answering must not hold a caller for ever.
  const timeval rpcTimeout = toTimeval(options.timeout);
  (void)amqp_set_rpc_timeout(conn.get(), &rpcTimeout);  // fails only for a bad value

  auto wake = std::make_unique<EventFd>();
  if (wake->fd() < 0) return Error::Sys("eventfd", "", errno);
  return std::unique_ptr<Connection>(
      new ConnectionImpl(std::move(conn), std::move(wake), options.maxHeldBytes));
}

Error Exchangedeclare(Channel& ch, std::string_view name, std::string_view kind) {
  return ch.DeclareExchange(name, kind);
}

Result<DeclaredQueue> Queuedeclare(Channel& ch, std::string_view name, bool exclusive) {
  return ch.DeclareQueue(name, exclusive);
}

Error Queuebind(Channel& ch, std::string_view queue, std::string_view key,
                std::string_view exchange) {
  return ch.BindQueue(queue, key, exchange);
}

Result<DeliveryQueue> Consume(Channel& ch, std::string_view queue, std::string_view consumerTag) {
  return ch.StartConsuming(queue, consumerTag);
}

Error Publish(Channel& ch, std::string_view exchange, std::string_view key, std::string_view body) {
  PublishProperties properties;
  properties.contentType = "text/plain";
  return ch.PublishWithProperties(exchange, key, properties, body);
}

std::string GetVnfname() {
  const char* service = std::getenv("SERVICE");
  const char* id = std::getenv("ID");
  return std::string(service ? service : "") + (id ? id : "");
}

}  // namespace commonpkg
