#include "common/bus.h"

#include <amqp.h>
#include <poll.h>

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

#include "common/bus_amqp.h"
#include "common/bus_dial.h"
#include "common/bus_holding.h"
#include "common/bus_reading.h"
#include "common/mutex.h"
#include "common/plain_log.h"
#include "common/service_stats.h"

namespace commonpkg {

std::string CloseNotice::Text() const {
  return "Exception (" + std::to_string(code) + ") Reason: " + Quote(reason);
}

namespace bus {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The connection, its one channel and the I/O thread that owns both. The fields
// without a lock belong to the I/O thread (the constructor and destructor run while it
// is not running).
class ConnectionImpl final : public Connection, public Channel {
 public:
  ConnectionImpl(ConnectionHandle conn, std::shared_ptr<EventFd> wake, int64_t maxHeldBytes)
      : conn_(std::move(conn)),
        wake_(wake),
        holding_(std::make_shared<Holding>(maxHeldBytes, std::move(wake))),
        gate_(std::chrono::seconds(amqp_get_heartbeat(conn_.get())), maxHeldBytes) {
    io_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  ~ConnectionImpl() override {
    io_.request_stop();
    wake_->Notify();
    io_.join();
    // The readers may keep their queues; what is held for them is dropped.
    for (const DeliveryQueue& queue : queues_) queue->Close();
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
      for (const auto& [tag, queue] : byTag_) tags.push_back(tag);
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
    s.heldBytes = holding_->total();
    s.peakHeldBytes = holding_->peak();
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
      out = holding_->NewQueue(holding_);
      queueByTag_[tag] = std::string(queue);
      byTag_[std::move(tag)] = out.get();
      queues_.push_back(out);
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
      tasksPending_.store(true);
    }
    wake_->Notify();
    return result.get();
  }

  void run(std::stop_token st) {
    // Whether the last read took a frame: the socket may have more, and trying it costs
    // less than waiting in poll() first.
    bool more = false;
    // Whether frames were read since the last wait.
    bool busy = false;
    while (!st.stop_requested() && !lost_) {
      TheServiceStats().NoteIoStep();
      // Set under tasksMu_ before the eventfd is written, which poll() sees.
      if (tasksPending_.load()) runTasks();
      if (lost_) break;
      const auto now = steady_clock::now();
      followGate(now);
      if (lost_) break;
      if (amqp_frames_enqueued(c())) {
        // Frames that an operation read ahead of its reply are in memory already; they
        // are taken into the holding even while reading is paused.
        readOne();
        continue;
      }
      if (gate_.state() == ReadGate::State::kOn && (more || amqp_data_in_buffer(c()))) {
        // Frames already read sit in the library, where poll() cannot see them.
        more = readOne();
        busy |= more;
        continue;
      }
      // The socket has nothing more for now.
      const int waitMs = wakeDueReaders(now);
      if (busy && gate_.state() == ReadGate::State::kOn) {
        // Under load the socket runs dry after every few deliveries, and a wait for it
        // would wake this thread for each one. A short nap lets it fill, so that one
        // wake-up reads many. Work handed over meanwhile ends the nap.
        busy = false;
        more = true;
        pollfd work{wake_->fd(), POLLIN, 0};
        TheServiceStats().ioBusySince.store(0);
        if (::poll(&work, 1, static_cast<int>(std::min<int64_t>(kNap.count(), waitMs))) > 0) {
          wake_->Drain();  // the loop looks at the tasks and the holding itself
        }
        continue;
      }
      busy = false;
      pollfd fds[2] = {
          {amqp_get_sockfd(c()), static_cast<short>(gate_.listening() ? POLLIN : 0), 0},
          {wake_->fd(), POLLIN, 0}};
      TheServiceStats().ioBusySince.store(0);
      if (::poll(fds, 2, waitMs) < 0 && errno != EINTR) {
        lose(CloseNotice{false, kNoReplyCode, std::strerror(errno)});
        break;
      }
      TheServiceStats().NoteIoStep();
      if (fds[1].revents != 0) wake_->Drain();
      const auto after = steady_clock::now();
      // While reading, also after a quiet interval: heartbeats are sent and checked
      // inside the library.
      if (gate_.ShouldRead(after, (fds[0].revents & POLLIN) != 0,
                           (fds[0].revents & (POLLERR | POLLHUP)) != 0)) {
        more = readOne();
        busy = more;
        continue;
      }
      if (gate_.HeartbeatDue(after)) sendHeartbeat(after);
    }
    wakeReaders();
    shutDown();
  }

  // Follows a change of the read gate: a pause is counted and published.
  void followGate(steady_clock::time_point now) {
    switch (gate_.Update(now, holding_->total())) {
      case ReadGate::Change::kPaused:
        paused_.store(true);
        pauses_.fetch_add(1);
        // The library may not have sent a heartbeat for almost an interval.
        sendHeartbeat(now);
        break;
      case ReadGate::Change::kResumed:
        paused_.store(false);
        break;
      case ReadGate::Change::kNone:
        break;
    }
  }

  // Wakes the sleeping readers whose first delivery has waited kWakeDelay, so that under
  // load each wake-up finds several; returns how long the loop may wait in poll() for
  // the socket, which is no longer than until the others are due.
  int wakeDueReaders(steady_clock::time_point now) {
    int waitMs = static_cast<int>(gate_.WaitLimit(now).count());
    if (!toWake_.empty()) {
      const auto due = firstUnwoken_ + kWakeDelay;
      if (gate_.state() != ReadGate::State::kOn || now >= due) {
        wakeReaders();
      } else {
        waitMs =
            std::min(waitMs, static_cast<int>(std::chrono::ceil<milliseconds>(due - now).count()));
      }
    }
    return waitMs;
  }

  // While reading is paused the I/O thread sends the heartbeats itself.
  void sendHeartbeat(steady_clock::time_point now) {
    amqp_frame_t hb;
    std::memset(&hb, 0, sizeof hb);
    hb.frame_type = AMQP_FRAME_HEARTBEAT;
    hb.channel = 0;
    if (const int rc = amqp_send_frame(c(), &hb); rc != AMQP_STATUS_OK) {
      lose(CloseNotice{false, kNoReplyCode, amqp_error_string2(rc)});
      return;
    }
    heartbeatsSent_.fetch_add(1);
    gate_.HeartbeatSent(now);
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
      tasksPending_.store(false);
    }
    if (batch.empty()) return;
    wakeReaders();  // a task may wait for the broker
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

  // Reads what the library has or the socket offers, without waiting. True when it
  // took a frame.
  bool readOne() {
    amqp_maybe_release_buffers(c());
    Envelope env;
    timeval zero{0, 0};
    const amqp_rpc_reply_t r = amqp_consume_message(c(), env.get(), &zero, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      env.MarkFilled();
      dispatch(*env.get());
      return true;
    }
    if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return false;
    if (r.library_error == AMQP_STATUS_TIMEOUT) return false;
    if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // Another frame than a delivery is first in line; the library put it back and
      // would return it again on every consume call.
      takeFrame();
      return true;
    }
    lose(CloseNotice{false, kNoReplyCode, amqp_error_string2(r.library_error)});
    return false;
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
        // The broker cancelled a consumer (its queue was deleted): that stream ends after
        // what was received, and the owner hears of it, since no more deliveries come.
        // The broker expects no reply.
        const auto* m = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
        const std::string tag = toString(m->consumer_tag);
        auto it = byTag_.find(tag);
        if (it == byTag_.end()) return;  // ended already, by our own cancel
        it->second->End();
        byTag_.erase(it);
        post(CloseNotice::Cancelled(queueByTag_[tag]));
        return;
      }
      default:
        return;
    }
  }

  void dispatch(const amqp_envelope_t& env) {
    const std::string_view tag(static_cast<const char*>(env.consumer_tag.bytes),
                               env.consumer_tag.len);
    auto it = byTag_.find(tag);
    if (it == byTag_.end()) return;  // a consumer that has already ended
    bool wake = false;
    if (holdDelivery(*holding_, *it->second, nextDelivery(env), &wake) && wake) {
      if (toWake_.empty()) firstUnwoken_ = steady_clock::now();
      toWake_.push_back(it->second);
    }
    if (++heldSinceWake_ >= kWakeBatch) wakeReaders();
  }

  // The delivery of env, in the storage of one that a reader gave back when there is one.
  Delivery nextDelivery(const amqp_envelope_t& env) {
    if (spare_.empty()) DeliveryPool::Shared().TakeAll(&spare_);
    if (spare_.empty()) return toDelivery(env);
    Delivery d = std::move(spare_.back());
    spare_.pop_back();
    fillDelivery(env, &d);
    return d;
  }

  // Sleeping readers are woken once a batch is held, or the socket has nothing more to
  // give and the first of them has waited kWakeDelay, not after each delivery: a reader
  // then finds several waiting, and each wake-up costs a system call and a switch of
  // threads.
  void wakeReaders() {
    for (HandoffQueue<Delivery>* queue : toWake_) queue->Wake();
    toWake_.clear();
    heldSinceWake_ = 0;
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
    for (auto& [tag, queue] : byTag_) {
      queue->End();
    }
    byTag_.clear();
  }

  void post(CloseNotice n) EXCLUDES(noticeMu_) {
    MutexLock lock(&noticeMu_);
    notices_.push_back(std::move(n));
    noticeCv_.SignalAll();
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
  // Consumers whose stream is live, by tag.
  std::map<std::string, HandoffQueue<Delivery>*, std::less<>> byTag_;
  std::map<std::string, std::string> queueByTag_;  // every consumer's queue name
  std::vector<DeliveryQueue> queues_;              // every consumer's queue, until destruction
  std::vector<HandoffQueue<Delivery>*> toWake_;    // with a sleeping reader, not yet woken
  size_t heldSinceWake_ = 0;
  std::vector<Delivery> spare_;            // given back by readers, to be filled again
  steady_clock::time_point firstUnwoken_;  // when toWake_ got its first queue
  static constexpr size_t kWakeBatch = 32;
  static constexpr milliseconds kWakeDelay{1};
  static constexpr milliseconds kNap{1};  // the I/O thread's wait for more under load

  const std::shared_ptr<EventFd> wake_;
  const std::shared_ptr<Holding> holding_;  // shared with the queues, which may outlive it
  ReadGate gate_;

  // Written by the I/O thread, read by Stats().
  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> pauses_{0};
  std::atomic<uint64_t> heartbeatsSent_{0};

  Mutex tasksMu_;  // guards the work handed to the I/O thread
  std::deque<std::shared_ptr<Task>> tasks_ GUARDED_BY(tasksMu_);
  bool accepting_ GUARDED_BY(tasksMu_) = true;
  std::string rejectText_ GUARDED_BY(tasksMu_);
  // Whether tasks_ may hold work; read by the I/O thread without the lock.
  std::atomic<bool> tasksPending_{false};

  Mutex noticeMu_;  // guards the close notices and their waiters
  CondVar noticeCv_;
  std::deque<CloseNotice> notices_ GUARDED_BY(noticeMu_);
  int waiters_ GUARDED_BY(noticeMu_) = 0;
  bool destroyed_ GUARDED_BY(noticeMu_) = false;

  std::jthread io_;  // last: started once every field above exists
};

}  // namespace
}  // namespace bus

Result<std::unique_ptr<Connection>> Connection::Dial(const std::string& uri,
                                                     const ConnectOptions& options) {
  Result<bus::ConnectionHandle> conn = bus::dialBroker(uri, options);
  if (!conn.ok()) return conn.error();
  auto wake = std::make_shared<bus::EventFd>();
  if (wake->fd() < 0) return Error::Sys("eventfd", "", errno);
  return std::unique_ptr<Connection>(
      new bus::ConnectionImpl(std::move(conn).value(), std::move(wake), options.maxHeldBytes));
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
