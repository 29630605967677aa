// The Core ML asset cache over a small template folder and two made-up checkpoints: the span
// conversions' worked values, first build and the free second call, refusals before the cache is
// touched, rebuilds after damage, clean failure, one build for two threads or two processes, the
// run's cancellation in every phase, the thread budget of the hashing, and a cache this user may
// only read.
#include "native/braxen/hybrid/hybrid_graph_cache.h"
#include "native/platform/common_crypto.h"
#include "native/platform/foundation.h"
#include "tests/support/temp_dir.h"

#include <ATen/Parallel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace braxen {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(HybridCacheConversionTest, WorkedValues) {
  // F32 exactly halfway between two bfloat16 values rounds to even; just above rounds up.
  EXPECT_EQ(detail::f32_bits_to_half_bits(0x3F808000u), 0x3C00);  // 1.00390625 -> 1.0
  EXPECT_EQ(detail::f32_bits_to_half_bits(0x3F818000u), 0x3C10);  // 1.01171875 -> 1.015625
  EXPECT_EQ(detail::f32_bits_to_half_bits(0x3F800000u), 0x3C00);
  EXPECT_EQ(detail::f32_bits_to_half_bits(0xC0000000u), 0xC000);  // -2
  EXPECT_EQ(detail::f32_bits_to_half_bits(0x477FF000u), 0x7C00);  // 65520 -> bf16 65536 -> inf
  EXPECT_EQ(detail::bf16_bits_to_half_bits(0x3F80), 0x3C00);
  EXPECT_EQ(detail::bf16_bits_to_half_bits(0x7F7F), 0x7C00);      // beyond half range: infinity
  EXPECT_EQ(detail::bf16_bits_to_half_bits(0x3380), 0x0001);      // 2^-24: smallest half subnormal
  EXPECT_EQ(detail::bf16_bits_to_half_bits(0x0000), 0x0000);
}

// A template folder with `blocks` compiled models per model and two checkpoints of deterministic
// bytes; each block's blob is a region header prefix, some BF16, F32 and I8 values.
class HybridCacheTest : public ::testing::Test {
 protected:
  HybridCacheTest() {
    omb::platform::foundation::set_user_caches_directories_for_testing(
        std::vector<fs::path>{dir_ / "caches"});
    templates_ = dir_ / "BraxenANE";
    weights_ = dir_ / "models";
    json recipe = {{"version", 1}};
    for (const char* name : {"wan", "flash"}) {
      std::string checkpoint(81920, '\0');
      for (std::size_t i = 0; i < checkpoint.size(); ++i) {
        checkpoint[i] = static_cast<char>((i * 131 + std::strlen(name) * 7) % 251);
      }
      write_file(weights_ / (std::string(name) + ".safetensors"), checkpoint);
      write_file(templates_ / name / "manifest.json", std::string("{\"model\": \"") + name + "\"}");
      json blocks = json::array();
      for (int b = 0; b < 2; ++b) {
        const fs::path model = templates_ / name / ("block-" + std::to_string(b) + ".mlmodelc");
        write_file(model / "model.json", "{\"block\": " + std::to_string(b) + "}");
        const json spans = {
            {{"prefix", "efbeadde01000000"}, {"offset", 64 + 16 * b}, {"type", "BF16"}, {"count", 5}},
            {{"prefix", "0a0b0"}, {"offset", 1024.75}, {"type", "F32"}, {"count", 3}},
            {{"prefix", ""}, {"offset", 2048 + b}, {"type", "I8"}, {"count", 70000}},
        };
        blocks.push_back({{"spans", spans}, {"sha256", expected_blob_digest(checkpoint, spans)}});
      }
      recipe[name] = {{"source_size", checkpoint.size()},
                      {"source_sha256", omb::platform::sha256_hex(checkpoint.data(), checkpoint.size())},
                      {"blocks", blocks}};
    }
    recipe_ = recipe;
    write_recipe();
  }
  ~HybridCacheTest() override {
    omb::platform::foundation::set_user_caches_directories_for_testing(std::nullopt);
  }

  // The blob written out step by step from the recipe's rules.
  static std::string expected_blob_digest(const std::string& source, const json& spans) {
    std::string blob;
    for (const json& span : spans) {
      const std::string hex = span["prefix"];
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        blob.push_back(static_cast<char>(std::stoi(hex.substr(i, std::min<std::size_t>(2, hex.size() - i)),
                                                   nullptr, 16)));
      }
      const std::size_t offset = static_cast<std::size_t>(span["offset"].get<double>());
      const std::size_t count = span["count"];
      const std::string type = span["type"];
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t h = 0;
        if (type == "I8") {
          blob.push_back(source[offset + i]);
          continue;
        }
        if (type == "BF16") {
          std::uint16_t bits;
          std::memcpy(&bits, source.data() + offset + 2 * i, 2);
          h = detail::bf16_bits_to_half_bits(bits);
        } else {
          std::uint32_t bits;
          std::memcpy(&bits, source.data() + offset + 4 * i, 4);
          h = detail::f32_bits_to_half_bits(bits);
        }
        blob.push_back(static_cast<char>(h & 0xFF));
        blob.push_back(static_cast<char>(h >> 8));
      }
    }
    return omb::platform::sha256_hex(blob.data(), blob.size());
  }

  void write_recipe() { write_file(templates_ / "recipe.json", recipe_.dump()); }
  fs::path prepare(const std::function<bool()>& cancel = {}) { return PrepareHybridGraphs(templates_, weights_, cancel); }
  fs::path cache_root() const { return dir_ / "caches" / "Quillmend" / "BraxenANE"; }

  omb::test::TempDir dir_;
  fs::path templates_, weights_;
  json recipe_;
};

TEST_F(HybridCacheTest, BuildsOnceThenAnswersWithoutWritingOrHashing) {
  const std::uint64_t builds = detail::hybrid_cache_builds();
  const fs::path entry = prepare();
  EXPECT_EQ(entry.parent_path(), cache_root());
  EXPECT_EQ(entry.filename().string(), omb::platform::sha256_hex(recipe_.dump().data(), recipe_.dump().size()));
  EXPECT_EQ(detail::hybrid_cache_builds(), builds + 1);
  EXPECT_FALSE(fs::exists(cache_root() / "preparing"));
  EXPECT_EQ(read_file(entry / "wan" / "manifest.json"), "{\"model\": \"wan\"}");
  const fs::path blob = entry / "flash" / "block-1.mlmodelc" / "weights" / "weight.bin";
  const std::string bytes = read_file(blob);
  ASSERT_EQ(bytes.size(), 8 + 10 + 3 + 6 + 70000u);
  EXPECT_EQ(bytes.substr(18, 3), std::string("\x0a\x0b\x00", 3));
  struct stat before {};
  ASSERT_EQ(::stat(blob.c_str(), &before), 0);

  // The second call tests the entry: it hashes the template files, their copies and the blobs under
  // their final names once (never the checkpoints again); the third hashes nothing at all.
  std::uint64_t template_bytes = 0;
  for (const char* name : {"wan", "flash"}) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(templates_ / name)) {
      if (e.is_regular_file()) template_bytes += e.file_size();
    }
  }
  std::uint64_t hashed = detail::hybrid_cache_hashed_bytes();
  EXPECT_EQ(prepare(), entry);
  EXPECT_EQ(detail::hybrid_cache_hashed_bytes(), hashed + 2 * template_bytes + 4 * bytes.size());
  hashed = detail::hybrid_cache_hashed_bytes();
  EXPECT_EQ(prepare(), entry);
  EXPECT_EQ(detail::hybrid_cache_hashed_bytes(), hashed);
  EXPECT_EQ(detail::hybrid_cache_builds(), builds + 1);
  struct stat after {};
  ASSERT_EQ(::stat(blob.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(HybridCacheTest, RefusalsBeforeTheCacheIsTouched) {
  recipe_["version"] = 2;
  write_recipe();
  fs::remove_all(weights_);  // nothing else is read
  EXPECT_EQ(message_of([&] { prepare(); }), "Unsupported Core ML template version");
  EXPECT_FALSE(fs::exists(dir_ / "caches"));
}

TEST_F(HybridCacheTest, WrongCheckpointsAreRefusedSizeFirst) {
  const std::string mismatch = "Selected INT8 weights do not match Core ML templates";
  const fs::path wan = weights_ / "wan.safetensors";
  std::ofstream(wan, std::ios::app) << 'x';
  const std::uint64_t hashed = detail::hybrid_cache_hashed_bytes();
  EXPECT_EQ(message_of([&] { prepare(); }), mismatch);
  EXPECT_EQ(detail::hybrid_cache_hashed_bytes(), hashed);  // refused by size, without hashing
  fs::resize_file(wan, 81920);
  std::fstream(wan, std::ios::in | std::ios::out | std::ios::binary).put('!');  // same size, new bytes
  EXPECT_EQ(message_of([&] { prepare(); }), mismatch);
  EXPECT_FALSE(fs::exists(dir_ / "caches"));
  recipe_["wan"].erase("source_sha256");
  write_recipe();
  EXPECT_NE(message_of([&] { prepare(); }), mismatch);  // the key is required
}

TEST_F(HybridCacheTest, SizesNoFileCanHaveAreMismatches) {
  // Converting these to a 64-bit size would be undefined (1e300) or wrap (-1); they match no file.
  const std::uint64_t size = fs::file_size(weights_ / "wan.safetensors");
  for (const nlohmann::json& recorded : {nlohmann::json(1e300), nlohmann::json(-1),
                                         nlohmann::json(static_cast<double>(size) + 0.5)}) {
    recipe_["wan"]["source_size"] = recorded;
    write_recipe();
    const std::uint64_t hashed = detail::hybrid_cache_hashed_bytes();
    EXPECT_EQ(message_of([&] { prepare(); }), "Selected INT8 weights do not match Core ML templates")
        << recorded;
    EXPECT_EQ(detail::hybrid_cache_hashed_bytes(), hashed) << recorded;
  }
  recipe_["wan"]["source_size"] = "81920";
  write_recipe();
  EXPECT_NE(message_of([&] { prepare(); }).find("type must be number"), std::string::npos);
}

TEST_F(HybridCacheTest, DamagedEntriesAreRebuilt) {
  const fs::path entry = prepare();
  const std::uint64_t builds = detail::hybrid_cache_builds();
  const fs::path blob = entry / "wan" / "block-0.mlmodelc" / "weights" / "weight.bin";
  const std::string good = read_file(blob);
  fs::remove(blob);
  EXPECT_EQ(prepare(), entry);
  EXPECT_EQ(read_file(blob), good);
  EXPECT_EQ(detail::hybrid_cache_builds(), builds + 1);

  write_file(entry / "flash" / "manifest.json", "{\"edited\": true}");
  EXPECT_EQ(prepare(), entry);
  EXPECT_EQ(read_file(entry / "flash" / "manifest.json"), "{\"model\": \"flash\"}");
  EXPECT_EQ(detail::hybrid_cache_builds(), builds + 2);
}

// The entry test covers every regular file of the templates at any depth, links to files included,
// and does not enter links to directories (the copy has none of their files).
TEST_F(HybridCacheTest, EntryTestWalksNestedFilesAndLinks) {
  write_file(templates_ / "wan" / "block-1.mlmodelc" / "analytics" / "coremldata.bin", "nested");
  write_file(dir_ / "outside" / "shared.bin", "linked");
  write_file(dir_ / "outside" / "folder" / "inner.bin", "not copied");
  fs::create_symlink(dir_ / "outside" / "shared.bin", templates_ / "flash" / "shared.bin");
  fs::create_directory_symlink(dir_ / "outside" / "folder", templates_ / "flash" / "folder");
  const std::uint64_t builds = detail::hybrid_cache_builds();
  const fs::path entry = prepare();
  EXPECT_EQ(prepare(), entry);
  EXPECT_EQ(detail::hybrid_cache_builds(), builds + 1);
  EXPECT_EQ(read_file(entry / "flash" / "shared.bin"), "linked");

  for (const fs::path& edited : {entry / "wan" / "block-1.mlmodelc" / "analytics" / "coremldata.bin",
                                 dir_ / "outside" / "shared.bin"}) {
    write_file(edited, "edited");
    EXPECT_EQ(prepare(), entry) << edited;
    EXPECT_EQ(read_file(entry / "wan" / "block-1.mlmodelc" / "analytics" / "coremldata.bin"), "nested") << edited;
    EXPECT_EQ(read_file(entry / "flash" / "shared.bin"), read_file(dir_ / "outside" / "shared.bin")) << edited;
  }
  EXPECT_EQ(detail::hybrid_cache_builds(), builds + 3);
}

TEST_F(HybridCacheTest, FailedBuildsLeaveNoStaging) {
  recipe_["flash"]["blocks"][1]["spans"][0]["type"] = "F16";
  write_recipe();
  EXPECT_EQ(message_of([&] { prepare(); }), "Unexpected FFN scale type");
  EXPECT_FALSE(fs::exists(cache_root() / "preparing"));

  recipe_["flash"]["blocks"][1]["spans"][0]["type"] = "BF16";
  recipe_["flash"]["blocks"][1]["sha256"] = std::string(64, '0');
  write_recipe();
  EXPECT_EQ(message_of([&] { prepare(); }), "Derived Core ML FFN weights failed SHA-256 verification");
  EXPECT_FALSE(fs::exists(cache_root() / "preparing"));
  // Entries of other recipes stay where they are.
  EXPECT_TRUE(fs::is_regular_file(cache_root() / "prepare.lock"));
}

TEST_F(HybridCacheTest, TwoThreadsBuildOnce) {
  const std::uint64_t builds = detail::hybrid_cache_builds();
  fs::path a, b;
  std::thread first([&] { a = prepare(); });
  std::thread second([&] { b = prepare(); });
  first.join();
  second.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(detail::hybrid_cache_builds(), builds + 1);
}

TEST_F(HybridCacheTest, TwoProcessesBuildOnce) {
  detail::set_hybrid_cache_hash_threads(1);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 3;
      try {
        const std::uint64_t before = detail::hybrid_cache_builds();
        prepare();
        code = static_cast<int>(detail::hybrid_cache_builds() - before);
      } catch (...) {
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  int built = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LE(WEXITSTATUS(status), 1);
    built += WEXITSTATUS(status);
  }
  detail::set_hybrid_cache_hash_threads(0);
  EXPECT_EQ(built, 1);
}

// The cache's lock as another process's build holds it, until release() or destruction (flock does
// not need the file open for writing).
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// What prepare(cancel) throws while another build holds the lock, and whether it returned before that
// build let go (after 10 s at the latest: a prepare that does not listen would wait for it).
std::pair<std::string, bool> prepare_while_locked(const fs::path& lock_path,
                                                  const std::function<fs::path(const std::function<bool()>&)>& prepare,
                                                  int* asked) {
  HeldLock held(lock_path);
  const std::function<bool()> cancel = [asked] { return ++*asked > 10; };
  std::future<std::string> outcome = std::async(std::launch::async, [&] { return message_of([&] { prepare(cancel); }); });
  const bool before_release = outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held.release();
  return {outcome.get(), before_release};
}

TEST_F(HybridCacheTest, WaitingForTheLockEndsWhenTheRunIsCancelled) {
  fs::create_directories(cache_root());
  int asked = 0;
  const auto [message, early] =
      prepare_while_locked(cache_root() / "prepare.lock", [&](const std::function<bool()>& c) { return prepare(c); }, &asked);
  EXPECT_EQ(message, "cancelled");
  EXPECT_TRUE(early) << "it waited for the other build";
  EXPECT_GT(asked, 10);
  EXPECT_FALSE(fs::exists(cache_root() / "preparing"));
}

// A large checkpoint is hashed on the calling thread, which asks before every megabyte.
TEST_F(HybridCacheTest, HashingACheckpointEndsWhenTheRunIsCancelled) {
  constexpr std::uint64_t kMiB = 1048576;
  const fs::path wan = weights_ / "wan.safetensors";
  std::string checkpoint = read_file(wan);
  checkpoint.resize(6 * kMiB, '\x5a');  // the spans still read the first bytes
  write_file(wan, checkpoint);
  recipe_["wan"]["source_size"] = checkpoint.size();
  recipe_["wan"]["source_sha256"] = omb::platform::sha256_hex(checkpoint.data(), checkpoint.size());
  write_recipe();
  const std::uint64_t start = detail::hybrid_cache_hashed_bytes();
  EXPECT_EQ(message_of([&] { prepare([&] { return detail::hybrid_cache_hashed_bytes() - start >= 2 * kMiB; }); }),
            "cancelled");
  EXPECT_EQ(detail::hybrid_cache_hashed_bytes() - start, 2 * kMiB);
  EXPECT_FALSE(fs::exists(dir_ / "caches"));
  EXPECT_EQ(prepare().parent_path(), cache_root());  // a later run hashes it whole and builds
}

// Cancelled once the entry test has begun (on this thread and two helpers): no rebuild, the entry
// stays as it was, and the next call finds it valid.
TEST_F(HybridCacheTest, TestingTheEntryEndsWhenTheRunIsCancelled) {
  const fs::path entry = prepare();
  detail::clear_hybrid_cache_digests();
  detail::set_hybrid_cache_hash_threads(3);
  const std::uint64_t builds = detail::hybrid_cache_builds();
  // The checkpoints and the recipe come first; anything hashed beyond them belongs to the entry test.
  const std::uint64_t before_entry = detail::hybrid_cache_hashed_bytes() + 2 * 81920 + recipe_.dump().size();
  EXPECT_EQ(message_of([&] { prepare([&] { return detail::hybrid_cache_hashed_bytes() > before_entry; }); }),
            "cancelled");
  detail::set_hybrid_cache_hash_threads(0);
  EXPECT_EQ(detail::hybrid_cache_builds(), builds);
  EXPECT_EQ(prepare(), entry);
  EXPECT_EQ(detail::hybrid_cache_builds(), builds);
}

TEST_F(HybridCacheTest, BuildingEndsWhenTheRunIsCancelled) {
  const std::uint64_t builds = detail::hybrid_cache_builds();
  EXPECT_EQ(message_of([&] { prepare([&] { return detail::hybrid_cache_builds() > builds; }); }), "cancelled");
  EXPECT_EQ(detail::hybrid_cache_builds(), builds + 1);
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(cache_root())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"prepare.lock"});
}

// The entry test hashes as many files at once as the run's thread count allows: this thread and
// budget - 1 helpers.
TEST_F(HybridCacheTest, HashingKeepsToTheThreadBudget) {
  const int budget_before = at::get_num_threads();
  prepare();
  for (const int budget : {1, 3}) {
    at::set_num_threads(budget);
    detail::clear_hybrid_cache_digests();
    const std::uint64_t started = detail::hybrid_cache_hash_threads_started();
    prepare();
    EXPECT_EQ(detail::hybrid_cache_hash_threads_started() - started, static_cast<std::uint64_t>(budget - 1))
        << "budget " << budget;
  }
  at::set_num_threads(budget_before);
}

// A cache this user may not write (its folder and lock read-only; as root, whom permission bits do
// not stop, the lock's opening for writing fails as it would): a valid entry is used as it is, one
// being built is waited for, a damaged one is refused without a rebuild.
TEST_F(HybridCacheTest, ReadOnlyCacheUsesAValidEntry) {
  const fs::path entry = prepare();
  const std::uint64_t builds = detail::hybrid_cache_builds();
  const fs::path lock = cache_root() / "prepare.lock";
  fs::permissions(lock, fs::perms::owner_read);
  fs::permissions(cache_root(), fs::perms::owner_read | fs::perms::owner_exec);
  struct ReadOnly {
    ReadOnly() {
      if (::geteuid() == 0) detail::set_hybrid_cache_lock_write_failure_for_testing(EACCES);
    }
    ~ReadOnly() { detail::set_hybrid_cache_lock_write_failure_for_testing(0); }
  };
  {
    const ReadOnly read_only;
    detail::clear_hybrid_cache_digests();
    EXPECT_EQ(prepare(), entry);

    // While a writer builds, the entry is not tested (nor used) until it lets go.
    int asked = 0;
    const auto [message, early] =
        prepare_while_locked(lock, [&](const std::function<bool()>& c) { return prepare(c); }, &asked);
    EXPECT_EQ(message, "cancelled");
    EXPECT_TRUE(early);

    const fs::path blob = entry / "wan" / "block-0.mlmodelc" / "weights" / "weight.bin";
    std::fstream(blob, std::ios::in | std::ios::out | std::ios::binary).put('!');
    EXPECT_EQ(message_of([&] { prepare(); }), "Cannot open Core ML cache lock");
    EXPECT_EQ(read_file(blob)[0], '!');
  }
  fs::permissions(cache_root(), fs::perms::owner_all);
  fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(detail::hybrid_cache_builds(), builds);
  EXPECT_FALSE(fs::exists(cache_root() / "preparing"));
}

}  // namespace
}  // namespace braxen
