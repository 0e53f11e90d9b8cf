// The platform's in-process byte and queue paths, each beside the best this machine does with the
// same bytes in the same run: the message queue against a bare two-semaphore ring, fragmentation
// and reassembly and the LogItem serialisers against memcpy, container log lines against a bare
// format-and-send, the console writer against one write per line, a refused datagram through the
// receive path against a bare recvfrom, the health check's marks around a thread's wait against the
// wait alone. Repetitions of platform and baseline are interleaved at random, so that a noisy
// neighbour weighs on both alike; the table after Google Benchmark's own output compares medians.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ELI_In__deserialiser.hpp"
#include "ELI_Message.hpp"
#include "ELI_Out__serialiser.hpp"
#include "ELI_wire.hpp"
#include "ILI_Message.hpp"
#include "apos_console.hpp"
#include "apos_health.hpp"
#include "bench_support.hpp"
#include "ecoaLog.hpp"
#include "fragment.hpp"
#include "message_queue.hpp"
#include "osl004_apos.hpp"
#include "posix_apos_binding.hpp"
#include "zeq_ELI_Support.hpp"

namespace {

// ---- message queue: one ILI_Message to a thread and back, per iteration two hand-offs

// The modA queue's length.
constexpr int QUEUE_LENGTH = 33;

// The same ring as the platform's queue, on bare semaphores: a counting one per stored message
// and one as the lock.
class Bare_Ring {
 public:
  Bare_Ring() : store_(QUEUE_LENGTH * sizeof(ILI_Message)) {
    sem_init(&count_, 0, 0);
    sem_init(&access_, 0, 1);
  }
  bool send(const ILI_Message& message) {
    sem_wait(&access_);
    const bool room = stored_ < QUEUE_LENGTH;
    if (room) {
      memcpy(&store_[write_ * sizeof(ILI_Message)], &message, sizeof message);
      write_ = (write_ + 1) % QUEUE_LENGTH;
      ++stored_;
      sem_post(&count_);
    }
    sem_post(&access_);
    return room;
  }
  void receive(ILI_Message* message) {
    sem_wait(&count_);
    sem_wait(&access_);
    memcpy(message, &store_[read_ * sizeof(ILI_Message)], sizeof *message);
    read_ = (read_ + 1) % QUEUE_LENGTH;
    --stored_;
    sem_post(&access_);
  }

 private:
  sem_t count_;
  sem_t access_;
  std::vector<unsigned char> store_;
  int stored_ = 0, read_ = 0, write_ = 0;
};

struct Platform_Queue {
  Message_Queue_ID_Type id = nullptr;
  Platform_Queue() {
    Create_Message_Queue_Status_Type status;
    Create_Message_Queue(QUEUE_LENGTH, static_cast<int>(sizeof(ILI_Message)), &id, &status);
    if (status != Create_Message_Queue_OK) abort();
  }
  bool send(ILI_Message& message) {
    Send_Message_Queue_Status_Type status;
    Send_Message_Queue(id, &message, static_cast<int>(sizeof message), &status);
    return status == Send_Message_Queue_OK;
  }
  void receive(ILI_Message* message) {
    Receive_Message_Queue_Status_Type status;
    Receive_Message_Queue(id, message, static_cast<int>(sizeof *message), &status);
  }
};

// A pair of queues with a thread that returns each message it takes: created once, since the
// platform's semaphores are never given back.
template <typename Queue>
struct Echo_Pair {
  Queue there, back;
  Echo_Pair() {
    zeq_bench::startThread(0, [this] {
      ILI_Message message;
      for (;;) {
        there.receive(&message);
        back.send(message);
      }
    });
  }
};

template <typename Queue>
void queueHandOff(benchmark::State& state) {
  static Echo_Pair<Queue> pair;
  ILI_Message message = {4, 0, 0, ECOA__TRUE, nullptr};
  for (auto _ : state) {
    if (!pair.there.send(message)) state.SkipWithError("queue full");
    pair.back.receive(&message);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(2 * state.iterations());
}

void BM_queue_platform(benchmark::State& state) { queueHandOff<Platform_Queue>(state); }
void BM_queue_bare_ring(benchmark::State& state) { queueHandOff<Bare_Ring>(state); }

// ---- fragment + reassemble of a whole ELI message

std::vector<ECOA__uint8> eliMessageOf(ECOA__uint32 size) {
  std::vector<ECOA__uint8> message(size);
  for (ECOA__uint32 i = 0; i < size; ++i) message[i] = static_cast<ECOA__uint8>(i * 7 + 3);
  const auto header = eli_wire::encode(eli_wire::MessageHeader{.payloadSize = size - ELI_HEADER_SIZE});
  std::copy(header.begin(), header.end(), message.begin());
  return message;
}

// One message cut into fragments and put together again, as sender and receiver do it; the
// assembled copy is compared once, outside the timing, so that the figure is of a real delivery.
void BM_fragment_reassemble(benchmark::State& state) {
  const auto size = static_cast<ECOA__uint32>(state.range(0));
  const std::vector<ECOA__uint8> message = eliMessageOf(size);
  ECOA__uint16 counter = 0;
  bool checked = false;
  for (auto _ : state) {
    fragmentObj_t fragments[ELI_MAX_FRAGMENTS];
    const ECOA__uint32 count = fragment(1, 1, counter, message.data(), size, fragments);
    ECOA__uint8* assembled = nullptr;
    ECOA__uint32 assembledSize = 0;
    for (ECOA__uint32 i = 0; i < count; ++i) {
      reassemble(fragments[i].fragment, fragments[i].sizeOfFragment, &assembled, &assembledSize);
      free(fragments[i].fragment);
    }
    if (!checked) {
      state.PauseTiming();
      if (assembled == nullptr || assembledSize != size || memcmp(assembled, message.data(), size) != 0) {
        state.SkipWithError("the message did not come out whole");
      }
      checked = true;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(assembled);
    free(assembled);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// The floor: the same allocations (one per fragment, then the message) and every byte copied
// twice, into its fragment and into the message.
void BM_fragment_floor(benchmark::State& state) {
  const auto size = static_cast<ECOA__uint32>(state.range(0));
  const std::vector<ECOA__uint8> message = eliMessageOf(size);
  for (auto _ : state) {
    ECOA__uint8* pieces[ELI_MAX_FRAGMENTS];
    const ECOA__uint32 count = fragmentsFor(size);
    for (ECOA__uint32 i = 0; i < count; ++i) {
      const ECOA__uint32 offset = i * PAYLOAD_SIZE;
      const ECOA__uint32 data = std::min<ECOA__uint32>(PAYLOAD_SIZE, size - offset);
      pieces[i] = static_cast<ECOA__uint8*>(malloc(data + FRAGMENT_HEADER_SIZE));
      memcpy(pieces[i] + FRAGMENT_HEADER_SIZE, message.data() + offset, data);
    }
    ECOA__uint8* assembled = nullptr;
    for (ECOA__uint32 i = 0; i < count; ++i) {
      if (i == 0) assembled = static_cast<ECOA__uint8*>(malloc(size));
      const ECOA__uint32 offset = i * PAYLOAD_SIZE;
      memcpy(assembled + offset, pieces[i] + FRAGMENT_HEADER_SIZE, std::min<ECOA__uint32>(PAYLOAD_SIZE, size - offset));
      free(pieces[i]);
    }
    benchmark::DoNotOptimize(assembled);
    free(assembled);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// ---- a full LogItem through its serialiser and back through its deserialiser

constexpr size_t LOG_ITEM_ENCODED = 16 + zeq__BLOB_MAXSIZE;

struct Log_Item_Buffers {
  zeq__LogItem item;
  zeq__LogItem read;
  unsigned char wire[LOG_ITEM_ENCODED];
  Log_Item_Buffers() {
    item.seq = 7;
    item.timeStamp = {1, 2};
    item.data.current_size = zeq__BLOB_MAXSIZE;
    for (size_t i = 0; i < zeq__BLOB_MAXSIZE; ++i) item.data.data[i] = static_cast<ECOA__char8>('a' + i % 26);
  }
};

Log_Item_Buffers& logItemBuffers() {
  static auto* buffers = new Log_Item_Buffers;
  return *buffers;
}

void BM_log_item_serialisers(benchmark::State& state) {
  Log_Item_Buffers& b = logItemBuffers();
  for (auto _ : state) {
    unsigned char* out = b.wire;
    serialise_zeq__LogItem(b.item, out);
    unsigned char* in = b.wire;
    deserialise_zeq__LogItem(in, &b.read);
    benchmark::DoNotOptimize(in);
    benchmark::ClobberMemory();
    if (out - b.wire != static_cast<ptrdiff_t>(LOG_ITEM_ENCODED) || in != out) state.SkipWithError("wrong size");
  }
  if (memcmp(&b.read, &b.item, sizeof b.item) != 0) state.SkipWithError("the item did not come back whole");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(LOG_ITEM_ENCODED));
}

// The floor: the encoded bytes copied out and back once each.
void BM_log_item_floor(benchmark::State& state) {
  Log_Item_Buffers& b = logItemBuffers();
  for (auto _ : state) {
    memcpy(b.wire, &b.item, LOG_ITEM_ENCODED);
    benchmark::ClobberMemory();
    memcpy(&b.read, b.wire, LOG_ITEM_ENCODED);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(LOG_ITEM_ENCODED));
}

// ---- container log lines: formatted, sent to the monitoring port, queued for the console

constexpr char LOG_TEXT[] = "alive - sent PD status\n";
constexpr int LOG_TEXT_LENGTH = sizeof LOG_TEXT - 1;

zeq_bench::Datagram_Drain& monitoringListener() {
  static auto* drain = new zeq_bench::Datagram_Drain(MONITORING_PORT);
  return *drain;
}

// What a logging thread pays: the console writer does the write on a thread of its own. The
// console is drained now and then, outside the timing, so that no line is dropped for want of room
// and every figure is of a line that goes out.
constexpr int64_t LINES_BETWEEN_DRAINS = 256;

void drainConsole(benchmark::State& state) {
  state.PauseTiming();
  if (!APOS_Console_Drain(std::chrono::seconds(1))) state.SkipWithError("the console was not written");
  state.ResumeTiming();
}

void BM_log_line_platform(benchmark::State& state) {
  monitoringListener();
  int64_t lines = 0;
  for (auto _ : state) {
    logContainerLevelMessage(const_cast<char*>(LOG_TEXT), LOG_TEXT_LENGTH, LOG_LEVEL_CONTAINER_LEVEL_1);
    if (++lines % LINES_BETWEEN_DRAINS == 0) drainConsole(state);
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor: the same line, read clock, formatted once, one datagram, one console write.
void BM_log_line_bare(benchmark::State& state) {
  monitoringListener();
  for (auto _ : state) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[128];
    const int length = snprintf(line, sizeof line, "$4_zeq~Level1/%d %d:%s", static_cast<int>(now.tv_sec),
                                static_cast<int>(now.tv_nsec), LOG_TEXT);
    sendto(txSock, line, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&txAddr_monitoring),
           sizeof txAddr_monitoring);
    printf("%s", line);
    fflush(stdout);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the console writer: lines through its buffer to standard output (/dev/null here), until
// written, against one write per line. The lines come from a thread at the priority of the
// platform's threads (SCHED_FIFO 20, where allowed), as in the PD.

constexpr char CONSOLE_LINE[] =
    "$4_GENERIC~Level1/1798140074 150548394:reassemble ERROR - MIDDLE received before BEGIN\n";
constexpr int CONSOLE_BATCH = 256;
constexpr int PLATFORM_THREAD_PRIORITY = 20;

// The calling thread at the platform threads' priority while it lives.
class As_Platform_Thread {
 public:
  As_Platform_Thread() {
    pthread_getschedparam(pthread_self(), &policy_, &parameters_);
    zeq_bench::raiseCallingThread(PLATFORM_THREAD_PRIORITY);
  }
  ~As_Platform_Thread() { pthread_setschedparam(pthread_self(), policy_, &parameters_); }

 private:
  int policy_ = SCHED_OTHER;
  sched_param parameters_ = {};
};

void BM_console_writer(benchmark::State& state) {
  As_Platform_Thread platform;
  for (auto _ : state) {
    for (int i = 0; i < CONSOLE_BATCH; ++i) APOS_Console_Write(CONSOLE_LINE, sizeof CONSOLE_LINE - 1);
    if (!APOS_Console_Drain(std::chrono::seconds(1))) state.SkipWithError("the console was not written");
  }
  state.SetItemsProcessed(state.iterations() * CONSOLE_BATCH);
}

void BM_console_bare_write(benchmark::State& state) {
  As_Platform_Thread platform;
  for (auto _ : state) {
    for (int i = 0; i < CONSOLE_BATCH; ++i) {
      if (write(STDOUT_FILENO, CONSOLE_LINE, sizeof CONSOLE_LINE - 1) < 0) state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * CONSOLE_BATCH);
}

// ---- one refused datagram through the PD's receive path, its line rate-limited, against a bare
// recvfrom loop; each iteration sends the datagram first, in both

// A BEGIN-END's fragment header less its last byte: shorter than a fragment header.
constexpr auto SOLE_HEADER = eli_wire::encode(eli_wire::FragmentHeader{0, FRAGMENT_BEGIN_END, 0, 0});
constexpr size_t REFUSED_SIZE = SOLE_HEADER.size() - 1;
const uint8_t* const REFUSED = SOLE_HEADER.data();
constexpr uint16_t BARE_RECEIVE_PORT = 60002;

void BM_refused_datagram_platform(benchmark::State& state) {
  static const int sender = zeq_bench::loopbackSocket(0);
  static const sockaddr_in pd = zeq_bench::loopbackAddress(static_cast<uint16_t>(BASE_PORT));
  static std::vector<ECOA__uint8> received(FRAGMENT_SIZE);
  for (auto _ : state) {
    sendto(sender, REFUSED, REFUSED_SIZE, 0, reinterpret_cast<const sockaddr*>(&pd), sizeof pd);
    int length = 0;
    RM_Status_Type status;
    Receive_Message(VC_PF_MANAGER_RECEIVE, received.data(), FRAGMENT_SIZE, APOS_INFINITE_TIME, &length, &status);
    if (status != Blocking_Message_Received_OK || length != REFUSED_SIZE) state.SkipWithError("not received");
    zeq_ELI_Support__HandleDatagram(received.data(), static_cast<ECOA__uint32>(length));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_refused_datagram_bare(benchmark::State& state) {
  static const int sender = zeq_bench::loopbackSocket(0);
  static const int receiver = zeq_bench::loopbackSocket(BARE_RECEIVE_PORT);
  static const sockaddr_in bare = zeq_bench::loopbackAddress(BARE_RECEIVE_PORT);
  static std::vector<ECOA__uint8> received(FRAGMENT_SIZE);
  for (auto _ : state) {
    sendto(sender, REFUSED, REFUSED_SIZE, 0, reinterpret_cast<const sockaddr*>(&bare), sizeof bare);
    if (recvfrom(receiver, received.data(), received.size(), 0, nullptr, nullptr) != REFUSED_SIZE)
      state.SkipWithError("not received");
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- what the health check costs a platform thread on its real-time path: the marks before and
// after each wait for work, by the thread that answers for the part, around a wait that returns at
// once; against that wait alone

void BM_health_marks(benchmark::State& state) {
  Health_Claim(Platform_Part::MODA);
  for (auto _ : state) Health_Waiting(Platform_Part::MODA, [] { benchmark::ClobberMemory(); });
}

void BM_health_unmarked(benchmark::State& state) {
  for (auto _ : state) [] { benchmark::ClobberMemory(); }();
}

BENCHMARK(BM_queue_platform)->UseRealTime();
BENCHMARK(BM_queue_bare_ring)->UseRealTime();
BENCHMARK(BM_fragment_reassemble)->Arg(ELI_MAX_MESSAGE_SIZE)->Arg(28);
BENCHMARK(BM_fragment_floor)->Arg(ELI_MAX_MESSAGE_SIZE)->Arg(28);
BENCHMARK(BM_log_item_serialisers);
BENCHMARK(BM_log_item_floor);
BENCHMARK(BM_log_line_platform);
BENCHMARK(BM_log_line_bare);
BENCHMARK(BM_console_writer)->UseRealTime();
BENCHMARK(BM_console_bare_write)->UseRealTime();
BENCHMARK(BM_refused_datagram_platform);
BENCHMARK(BM_refused_datagram_bare);
BENCHMARK(BM_health_marks);
BENCHMARK(BM_health_unmarked);

// Google Benchmark's console table, and beside it the median real time of each benchmark.
class Collecting_Reporter : public benchmark::ConsoleReporter {
 public:
  // A reporter of our own ignores --benchmark_color: colours only on a terminal.
  explicit Collecting_Reporter(bool colour) : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, double> medianNanoseconds;

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      medianNanoseconds[run.run_name.str()] = run.GetAdjustedRealTime() * multiplierToNanoseconds(run.time_unit);
    }
  }

 private:
  static double multiplierToNanoseconds(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
};

using zeq_bench::Comparison;

// Times per operation compare as they are; a rate is the baseline's time over the figure's.
struct Pairing {
  const char* figure;
  const char* figureRun;
  const char* baselineName;
  const char* baselineRun;
  enum { Time, Rate } kind;
  double perIteration;  // operations per iteration (times) or bytes/lines per iteration (rates)
  const char* unit;
  Comparison::Target target;
  double targetRatio;
  const char* limitedBy;
};

const Pairing PAIRINGS[] = {
    {"queue hand-off (send + receive, ILI_Message)", "BM_queue_platform/real_time", "bare ring, 2 POSIX semaphores",
     "BM_queue_bare_ring/real_time", Pairing::Time, 2, "us", Comparison::Target::AtMost, 1.5,
     "the wake-up of a thread blocked in sem_wait, on another CPU"},
    {"fragment + reassemble, 327515 B (5 fragments)", "BM_fragment_reassemble/327515", "6 mallocs + 2 memcpy",
     "BM_fragment_floor/327515", Pairing::Rate, 327515, "GB/s", Comparison::Target::AtLeast, 0.8,
     "memory bandwidth and the page faults of a fresh 320 kB buffer"},
    {"fragment + reassemble, 28 B (1 fragment)", "BM_fragment_reassemble/28", "2 mallocs + 2 memcpy",
     "BM_fragment_floor/28", Pairing::Rate, 28, "GB/s", Comparison::Target::None, 0, "two small allocations"},
    {"LogItem serialise + deserialise, full BLOB", "BM_log_item_serialisers", "2 memcpy of 100016 B",
     "BM_log_item_floor", Pairing::Rate, LOG_ITEM_ENCODED, "GB/s", Comparison::Target::AtLeast, 0.8,
     "memory bandwidth (copies of 100 kB)"},
    {"container log line: formatted, sent, queued for the console", "BM_log_line_platform", "snprintf + sendto + write",
     "BM_log_line_bare", Pairing::Rate, 1, "k lines/s", Comparison::Target::None, 0,
     "the loopback datagram; the console write is the writer's, on a thread of its own"},
    {"console writer: lines queued, then written (to /dev/null)", "BM_console_writer/real_time", "one write per line",
     "BM_console_bare_write/real_time", Pairing::Rate, CONSOLE_BATCH, "k lines/s", Comparison::Target::None, 0,
     "the copy into the buffer and one wake-up of the writer per batch"},
    {"refused datagram: received, refused, its line rate-limited", "BM_refused_datagram_platform",
     "sendto + bare recvfrom", "BM_refused_datagram_bare", Pairing::Time, 1, "us", Comparison::Target::None, 0,
     "the send and the receive on loopback; the refusal and its rate limit add a clock reading and a lock"},
    {"health marks around one wait for work (two relaxed stores)", "BM_health_marks", "the wait alone",
     "BM_health_unmarked", Pairing::Time, 1, "ns", Comparison::Target::None, 0,
     "the thread's own identity read and compared, and two loads and stores of one cache line"},
};

std::vector<Comparison> compare(const std::map<std::string, double>& medians) {
  std::vector<Comparison> rows;
  for (const Pairing& pairing : PAIRINGS) {
    const auto figure = medians.find(pairing.figureRun);
    const auto baseline = medians.find(pairing.baselineRun);
    if (figure == medians.end() || baseline == medians.end()) continue;
    Comparison row;
    row.figure = pairing.figure;
    row.baselineName = pairing.baselineName;
    row.unit = pairing.unit;
    row.target = pairing.target;
    row.targetRatio = pairing.targetRatio;
    row.limitedBy = pairing.limitedBy;
    if (pairing.kind == Pairing::Time) {
      const double scale = std::string(pairing.unit) == "ns" ? 1.0 : 1000.0;
      row.value = figure->second / pairing.perIteration / scale;
      row.baseline = baseline->second / pairing.perIteration / scale;
    } else {
      // bytes per nanosecond are GB/s; lines per nanosecond times 1e6 are thousands per second
      const double scale = std::string(pairing.unit) == "GB/s" ? 1.0 : 1e6;
      row.value = pairing.perIteration / figure->second * scale;
      row.baseline = pairing.perIteration / baseline->second * scale;
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  zeq_bench::enterPrivateNetwork();

  // The log lines' console copies go to /dev/null, so that no terminal limits them; the report
  // goes to the real standard output.
  fflush(stdout);
  const int console = dup(STDOUT_FILENO);
  if (console < 0 || freopen("/dev/null", "w", stdout) == nullptr) return 2;
  __gnu_cxx::stdio_filebuf<char> consoleBuffer(console, std::ios::out);
  std::ostream out(&consoleBuffer);

  static char loopback[] = "127.0.0.1";
  APOS_Console_Start();
  create_rx_socket(&rxSock_PF_Manager, static_cast<int>(BASE_PORT));
  create_tx_socket();
  setup_tx_addr(&txAddr_monitoring, loopback, MONITORING_PORT);

  std::vector<char*> arguments(argv, argv + argc);
  std::vector<std::string> defaults = {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
                                       "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"};
  for (std::string& option : defaults) arguments.insert(arguments.begin() + 1, option.data());
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

  Collecting_Reporter reporter(isatty(console) != 0);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::vector<Comparison> rows = compare(reporter.medianNanoseconds);
  zeq_bench::printComparisons(out, "In-process paths (medians of interleaved repetitions)", rows);
  zeq_bench::printTargetLines(out, rows);
  out << "monitoring datagrams received: " << monitoringListener().received() << "\n";
  return 0;
}
