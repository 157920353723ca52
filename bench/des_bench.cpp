// Our DES engine against OpenSSL's legacy DES interface doing the same work, side by side,
// and against Botan's triple DES for the cipher itself. After the usual table it prints, for
// each measurement, the ratio of our time to each of theirs.
#define OPENSSL_SUPPRESS_DEPRECATED  // the legacy DES interface is the yardstick here
#include <benchmark/benchmark.h>
#include <botan/block_cipher.h>
#include <openssl/des.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/des.h"
#include "crypto/encoding.h"

namespace {

// Three different 8-byte keys, each the one before rotated left by a byte. If the first two were
// equal, encrypt-decrypt-encrypt would collapse to single DES.
const uint8_t KEY[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89,
                         0xAB, 0xCD, 0xEF, 0x01, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};

// The alphabet over and over (byte 26 is 'a' again), so both sides of a comparison encrypt the
// same bytes in each run.
std::vector<uint8_t> Text(size_t n) {
    std::vector<uint8_t> text(n);
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
    return text;
}

// Three schedules from 24 key bytes, then ECB block by block: the legacy interface's way.
void OpenSslEcb3(const uint8_t* key, const uint8_t* in, uint8_t* out, size_t length) {
    DES_key_schedule k1, k2, k3;
    // Each 8-byte part passes through this block, as the key call wants a DES_cblock. The
    // unchecked variant skips the parity and weak-key tests, so only the schedule itself is paid
    // for.
    DES_cblock block;
    std::memcpy(block, key, 8);
    DES_set_key_unchecked(&block, &k1);
    std::memcpy(block, key + 8, 8);
    DES_set_key_unchecked(&block, &k2);
    std::memcpy(block, key + 16, 8);
    DES_set_key_unchecked(&block, &k3);
    // The length must be a multiple of 8, since a whole block is read and written at each step.
    for (size_t i = 0; i < length; i += 8) {
        // The casts only fit the interface's array types; the input is not written unless the
        // caller passes the same buffer as output, as EncryptBufferOpenssl does.
        DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(in + i)),
                         reinterpret_cast<DES_cblock*>(out + i), &k1, &k2, &k3, DES_ENCRYPT);
    }
}

// CDES::Crypt, ECB, three keys, schedules built inside every call.
void CryptOurs(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> in = Text(n);
    std::vector<uint8_t> out(n);
    for (auto _ : state) {
        CDES::Crypt(0, 0, in.data(), out.data(), static_cast<uint32_t>(n), KEY, 24);
        // These two calls make the compiler treat the output as read, so it can't drop the
        // encryption as dead work.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void CryptOpenssl(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> in = Text(n);
    std::vector<uint8_t> out(n);
    for (auto _ : state) {
        // The three schedules are built again in each iteration, as on our side. At 8 bytes that
        // is three schedules for one block, at 8192 three for 1024 blocks, so small sizes mostly
        // show key setup.
        OpenSslEcb3(KEY, in.data(), out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Botan's triple DES, keyed inside every call as ours is, then ECB over the whole input.
void CryptBotan(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> in = Text(n);
    std::vector<uint8_t> out(n);
    // Made outside the loop, so looking up and allocating the cipher is not timed; only keying and
    // encryption are.
    std::unique_ptr<Botan::BlockCipher> cipher = Botan::BlockCipher::create_or_throw("TripleDES");
    for (auto _ : state) {
        cipher->set_key(KEY, 24);
        // The last argument counts blocks, not bytes: 1024 bytes are 128 blocks.
        cipher->encrypt_n(in.data(), out.data(), n / 8);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// EncryptBuffer as the control calls it: a fresh buffer of the text's bytes, 24 key bytes.
void EncryptBufferOurs(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> text = Text(n);
    for (auto _ : state) {
        // The copy is timed here and in the OpenSSL twin alike, so its allocation weighs on both
        // sides of the ratio.
        std::vector<uint8_t> data(text.begin(), text.end());
        EncryptBuffer(data, KEY, 24);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void EncryptBufferOpenssl(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> text = Text(n);
    for (auto _ : state) {
        // A new copy is needed each time: the padding lengthens it, and a reused buffer would grow
        // with every iteration.
        std::vector<uint8_t> data(text.begin(), text.end());
        // From 1 to 8 bytes, never 0. The sizes used are multiples of 8, so a full block is added:
        // 1024 bytes become 1032.
        const size_t pad = 8 - n % 8;  // PKCS #7
        data.insert(data.end(), pad, static_cast<uint8_t>(pad));
        OpenSslEcb3(KEY, data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    // Counts the text's bytes without the padding, as EncryptBufferOurs does, so the two
    // throughputs compare.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// One key schedule.
void KeyScheduleOurs(benchmark::State& state) {
    CDES::RoundKeys roundKeys;
    for (auto _ : state) {
        CDES::MakeSubkeys(KEY, roundKeys);
        benchmark::DoNotOptimize(roundKeys.word);
        benchmark::ClobberMemory();
    }
}

void KeyScheduleOpenssl(benchmark::State& state) {
    DES_key_schedule schedule;
    DES_cblock block;
    // Copied once before the loop, leaving only the schedule to be timed.
    std::memcpy(block, KEY, 8);
    for (auto _ : state) {
        DES_set_key_unchecked(&block, &schedule);
        benchmark::DoNotOptimize(&schedule);
        benchmark::ClobberMemory();
    }
}

// Keep each size a multiple of 8. With 12, OpenSslEcb3 would touch bytes 8 to 15 of a 12-byte
// buffer, and n / 8 would leave Botan a block short.
void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : {8, 32, 64, 1024, 8192}) b->Arg(n);
}

// The function names are data for PrintRatios: a pair must differ only in "Ours" against "Openssl"
// or "Botan" to be matched.
BENCHMARK(CryptOurs)->Apply(Sizes);
BENCHMARK(CryptOpenssl)->Apply(Sizes);
BENCHMARK(CryptBotan)->Apply(Sizes);
BENCHMARK(EncryptBufferOurs)->Apply(Sizes);
BENCHMARK(EncryptBufferOpenssl)->Apply(Sizes);
BENCHMARK(KeyScheduleOurs);
BENCHMARK(KeyScheduleOpenssl);

// Console output as usual, keeping each run's time per iteration (the median when repeated).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The base class prints the usual table; without this call the run would show nothing but
        // the ratios.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // The adjusted time is in the benchmark's own unit, so it is brought to nanoseconds:
            // 2.5 in microseconds becomes 2500.
            const double ns = run.GetAdjustedRealTime() * ToNanoseconds(run.time_unit);
            // The run name carries no aggregate suffix, so the repetitions and their median land
            // in the same record.
            Times& times = Find(run.run_name.str());
            if (run.run_type == Run::RT_Iteration)
                times.samples.push_back(ns);
            else if (run.aggregate_name == "median")
                times.median = ns;
        }
    }

    // Pairs "<what>Ours<args>" with "<what>Openssl<args>" and "<what>Botan<args>" and prints
    // our time over theirs.
    void PrintRatios() const {
        // By name, then by size (runs may have been interleaved at random).
        std::vector<Times> sorted = m_results;
        // Sizes compare as numbers: "CryptOurs/8" comes before "CryptOurs/32", which plain string
        // order would turn round. A name without a slash, such as KeyScheduleOurs, counts as size
        // 0.
        std::sort(sorted.begin(), sorted.end(), [](const Times& a, const Times& b) {
            const auto split = [](const std::string& name) {
                const auto slash = name.find('/');
                const long arg =
                    slash == std::string::npos ? 0 : std::atol(name.c_str() + slash + 1);
                return std::make_pair(name.substr(0, slash), arg);
            };
            return split(a.name) < split(b.name);
        });
        for (const char* oracle : {"Openssl", "Botan"}) {
            std::printf("\n%-24s %12s %12s %8s\n", (std::string("ours / ") + oracle).c_str(),
                        "ours ns", "theirs ns", "ratio");
            for (const Times& mine : sorted) {
                // For "CryptOurs/64" the match is at 5 and the rest is "/64", giving the partner
                // "CryptOpenssl/64" and the label "Crypt/64".
                const auto at = mine.name.find("Ours");
                if (at == std::string::npos) continue;
                const std::string rest = mine.name.substr(at + 4);
                const std::string theirName = mine.name.substr(0, at) + oracle + rest;
                for (const Times& theirs : m_results) {
                    // A partner that doesn't exist or was filtered out simply prints no row, as
                    // with Botan for the key schedule.
                    if (theirs.name != theirName) continue;
                    const double a = mine.Time(), b = theirs.Time();
                    const std::string label = mine.name.substr(0, at) + rest;
                    // A ratio below 1 means ours took less time.
                    std::printf("%-24s %12.1f %12.1f %8.2f\n", label.c_str(), a, b, a / b);
                }
            }
        }
    }

private:
    struct Times {
        std::string name;
        std::vector<double> samples;
        // Negative until a median is reported, which happens only with repetitions.
        double median = -1;
        // Prefers the reported median, else takes the middle sample; for an even count that is the
        // upper one, so 10, 12, 30, 40 gives 30.
        double Time() const {
            if (median >= 0 || samples.empty()) return median;
            std::vector<double> v = samples;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        }
    };

    // Finds or adds the record. The reference holds only until the next call, as push_back may
    // move the records.
    Times& Find(const std::string& name) {
        for (Times& t : m_results)
            if (t.name == name) return t;
        m_results.push_back(Times{name, {}, -1});
        return m_results.back();
    }

    static double ToNanoseconds(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond:
                return 1e9;
            case benchmark::kMillisecond:
                return 1e6;
            case benchmark::kMicrosecond:
                return 1e3;
            default:
                return 1.0;
        }
    }

    std::vector<Times> m_results;  // in the order the benchmarks are declared
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, which fills the reporter's records.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
