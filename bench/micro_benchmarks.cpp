// Micro-benchmarks of the library's hot paths: framing, reading an envelope's head, the
// payload records, and one client exchange with the server in the same process.

#include <kesto/ipc/Envelope.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/Payloads.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <unistd.h>

namespace {

/// Every allocation of this process, counted so that an exchange's allocations can be reported.
std::atomic<std::uint64_t> allocations{0};

} // namespace

// The counting allocator: operator new and delete on malloc and free, as the default ones are.
#if defined(__GNUC__) && !defined(__clang__)
// GCC sees the inlined new and delete meet malloc and free and takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kesto::ipc;

/// A ping envelope of exactly `size` bytes: padding inside the payload, so a reader of the
/// head must still pass over all of it.
std::string envelopeOfSize(std::size_t size) {
  const std::string head = R"({"v":5,"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","type":"ping","payload":{"pad":")";
  const std::string tail = R"("}})";
  std::string text = head;
  for (std::size_t i = 0; head.size() + i + tail.size() < size; ++i)
    text.push_back(static_cast<char>('a' + i % 26));
  return text + tail;
}

void Encode(benchmark::State& state) {
  const std::string body = envelopeOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(NativeMessagingCodec::encode(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Encode)->Arg(200)->Arg(64 << 10)->Arg(1 << 20);

void DecodeLength(benchmark::State& state) {
  const std::string frame = NativeMessagingCodec::encode(envelopeOfSize(200));
  for (auto _ : state)
    benchmark::DoNotOptimize(NativeMessagingCodec::decodeLength(frame));
}
BENCHMARK(DecodeLength);

void ReadHead(benchmark::State& state) {
  const std::string text = envelopeOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(fromJSON<EnvelopeHead>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(ReadHead)->Arg(200)->Arg(64 << 10)->Arg(1 << 20);

// What the head would cost through a whole document, for comparison.
void ReadHeadThroughDocument(benchmark::State& state) {
  const std::string text = envelopeOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(nlohmann::json::parse(text).at("id").get<std::string>());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(ReadHeadThroughDocument)->Arg(200)->Arg(64 << 10)->Arg(1 << 20);

// One realistic value of every record of the vocabulary.
template <class T> T sample();

template <> EmptyPayload sample() { return {}; }
template <> DownloadNewPayload sample() {
  return {"https://downloads.example.test/files/archive-2024.tar.gz",
          "archive-2024.tar.gz",
          "https://example.test/releases",
          "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/537.36 (KHTML, like Gecko)",
          "session=3f2a9c; theme=dark",
          Headers{{"Accept", "*/*"}, {"Accept-Language", "en-US"}, {"Range", "bytes=0-"}},
          734003200,
          "context-menu",
          "GET",
          std::nullopt,
          "Releases",
          "https://example.test/releases",
          "chromium"};
}
template <> DownloadAcceptedPayload sample() { return DownloadAcceptedPayload("dl-7F3A2C"); }
template <> DownloadRejectedPayload sample() { return DownloadRejectedPayload("the file type is not handled"); }
template <> MediaResolvePayload sample() { return {"https://video.example.test/v/abc123", "session=3f2a9c"}; }
template <> MediaQualityInfo sample() {
  return {"1080p", "1080p (MP4)", "stream-1080+audio", 1080, 734003200, "mp4", "H.264, AAC"};
}
template <> MediaQualitiesPayload sample() {
  std::vector<MediaQualityInfo> qualities;
  for (const std::int64_t height : {2160, 1440, 1080, 720, 480, 360})
    qualities.emplace_back(std::to_string(height) + "p", std::to_string(height) + "p (MP4)",
                           "stream-" + std::to_string(height) + "+audio", height, height * 700000, "mp4", std::nullopt);
  return {"A video with six qualities", std::move(qualities)};
}
template <> MediaDownloadPayload sample() {
  return {"https://video.example.test/v/abc123",
          "1080p",
          "1080p (MP4)",
          "stream-1080+audio",
          1080,
          734003200,
          "A video",
          "mp4"};
}
template <> ProbePrefetchPayload sample() {
  return {"https://downloads.example.test/files/archive-2024.tar.gz", "https://example.test/releases",
          "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4)", "session=3f2a9c", Headers{{"Accept", "*/*"}}};
}
template <> PongPayload sample() { return {"Kesto", "0.1.0", "1.4.2"}; }

template <class T> void WriteRecord(benchmark::State& state) {
  const Envelope<T> envelope({.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF", .type = "bench", .payload = sample<T>()});
  for (auto _ : state)
    benchmark::DoNotOptimize(toJSON(envelope));
}

// For comparison: the same envelope written through a document, as records are written when
// one of their members' coders can only fill a document.
template <class T> void WriteRecordThroughDocument(benchmark::State& state) {
  const Envelope<T> envelope({.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF", .type = "bench", .payload = sample<T>()});
  for (auto _ : state)
    benchmark::DoNotOptimize(detail::toJSONThroughDocument(envelope));
}

// A record with one long plain string: what the writer's plain runs cost.
void WriteLongString(benchmark::State& state) {
  const DownloadRejectedPayload record(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  for (auto _ : state)
    benchmark::DoNotOptimize(toJSON(record));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WriteLongString)->Arg(64 << 10);

template <class T> void ReadRecord(benchmark::State& state) {
  const std::string text =
      toJSON(Envelope<T>({.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF", .type = "bench", .payload = sample<T>()}));
  for (auto _ : state)
    benchmark::DoNotOptimize(fromJSON<Envelope<T>>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#define KESTO_RECORD_BENCHMARKS(T)                                                                                     \
  BENCHMARK_TEMPLATE(WriteRecord, T);                                                                                  \
  BENCHMARK_TEMPLATE(ReadRecord, T)

KESTO_RECORD_BENCHMARKS(EmptyPayload);
KESTO_RECORD_BENCHMARKS(DownloadNewPayload);
KESTO_RECORD_BENCHMARKS(DownloadAcceptedPayload);
KESTO_RECORD_BENCHMARKS(DownloadRejectedPayload);
KESTO_RECORD_BENCHMARKS(MediaResolvePayload);
KESTO_RECORD_BENCHMARKS(MediaQualityInfo);
KESTO_RECORD_BENCHMARKS(MediaQualitiesPayload);
KESTO_RECORD_BENCHMARKS(MediaDownloadPayload);
KESTO_RECORD_BENCHMARKS(ProbePrefetchPayload);
KESTO_RECORD_BENCHMARKS(PongPayload);
BENCHMARK_TEMPLATE(WriteRecordThroughDocument, DownloadNewPayload);
BENCHMARK_TEMPLATE(WriteRecordThroughDocument, PongPayload);

/// An echo server on a socket in a fresh temporary directory, removed afterwards.
class EchoServer {
public:
  EchoServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesto-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    server_.emplace(directory_ / "echo.sock", [](std::string message) { return std::optional(std::move(message)); });
    server_->start();
  }
  ~EchoServer() {
    server_->stop();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  [[nodiscard]] std::filesystem::path path() const { return directory_ / "echo.sock"; }

private:
  std::filesystem::path directory_;
  std::optional<UnixSocketServer> server_;
};

// As the host does it: a connection per message.
void RoundTripFreshConnection(benchmark::State& state) {
  EchoServer server;
  const std::string body = envelopeOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    UnixSocketClient client(server.path());
    benchmark::DoNotOptimize(client.roundTrip(body));
    client.closeConnection();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(RoundTripFreshConnection)->Arg(64)->Arg(4 << 10)->Arg(256 << 10)->UseRealTime();

void RoundTripOneConnection(benchmark::State& state) {
  EchoServer server;
  const std::string body = envelopeOfSize(static_cast<std::size_t>(state.range(0)));
  UnixSocketClient client(server.path());
  const std::uint64_t before = allocations.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(client.roundTrip(body));
  // Client and server together: the client's frame and reply are two of them.
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
  client.closeConnection();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(RoundTripOneConnection)->Arg(64)->Arg(4 << 10)->Arg(256 << 10)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
