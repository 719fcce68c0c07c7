/*
 * Exercises the media store on real files in a temporary directory: modes, names, clean-up, path
 * checks and the read cap. The shared fixture opens a store beside a database path that need not
 * exist, and its helpers write files directly or list the directory, so tests can set up states
 * that Save would not produce. Opening the store a second time on the same path is how tests
 * trigger the narrowing of modes and the removal of leftovers. The MIME table is tested without a
 * store.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/media_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/sqlite/test_temp_dir.h"
#include "base/uuid.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "hello", computed independently.
constexpr char kHelloHash[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

class MediaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = newMediaStoreBeside(tmp_.File("tolm.db"));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    store_ = *made;
  }
  static int Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    return static_cast<int>(st.st_mode & 07777);
  }
  static void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store_->Dir())) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  base::sqlite::testing::TempDir tmp_;
  std::shared_ptr<MediaStore> store_;
};

TEST_F(MediaStoreTest, LivesBesideTheDatabaseAndIsPrivate) {
  EXPECT_EQ(store_->Dir(), tmp_.File("media"));
  EXPECT_EQ(Mode(store_->Dir()), 0700);

  // A directory left open by an earlier run is narrowed as well.
  ASSERT_EQ(::chmod(store_->Dir().c_str(), 0755), 0);
  ASSERT_TRUE(newMediaStoreBeside(tmp_.File("tolm.db")).has_value());
  EXPECT_EQ(Mode(store_->Dir()), 0700);

  // A regular file stands where the parent directory should be, so the media directory can't be
  // created beneath it.
  WriteFile(tmp_.File("blocker"), "x");
  auto failed = newMediaStoreBeside(tmp_.File("blocker") + "/tolm.db");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("media store: mkdir \"" + tmp_.File("blocker") + "/media\": "))
      << failed.error().Text();
}

TEST(NewMediaStoreTest, BesideTheGatewayDatabase) {
  base::sqlite::testing::TempDir data;
  auto db = core::sqlite::NewSqliteStore(data.File("data"));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto store = NewMediaStore(**db);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  EXPECT_EQ((*store)->Dir(), (fs::path((*db)->Path()).parent_path() / "media").string());
  EXPECT_TRUE(fs::is_directory((*store)->Dir()));
  ASSERT_TRUE((*db)->Close().has_value());
}

TEST_F(MediaStoreTest, EqualContentIsStoredOnceUnderItsHash) {
  auto first = store_->Save("hello", "image/jpeg");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, store_->Dir() + "/" + kHelloHash + ".jpg");
  EXPECT_EQ(Mode(*first), 0600);
  struct stat before{};
  ::stat(first->c_str(), &before);

  auto second = store_->Save("hello", "image/jpeg");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  struct stat after{};
  ::stat(second->c_str(), &after);
  // A rewrite would have come from a new temporary file renamed into place, and so would show
  // another inode.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not written again

  // The codecs parameter does not affect the extension; only the changed type does, so the hash
  // stays and a second file appears.
  auto other = store_->Save("hello", "audio/ogg; codecs=opus");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, store_->Dir() + "/" + kHelloHash + ".ogg");
  EXPECT_EQ(Names(), (std::vector<std::string>{std::string(kHelloHash) + ".jpg", std::string(kHelloHash) + ".ogg"}));
  EXPECT_EQ(*store_->Read(*first), "hello");
}

TEST_F(MediaStoreTest, SimultaneousEqualSavesEndWithOneCompleteFile) {
  const std::string content(256 * 1024, 'z');
  constexpr int kSavers = 8;
  std::vector<std::string> paths(kSavers);
  {
    // The jthreads join at the end of this block, so all results are in before they are read. Each
    // thread writes only its own element of paths, which needs no lock.
    std::vector<std::jthread> savers;
    for (int i = 0; i < kSavers; ++i) {
      savers.emplace_back([&, i] {
        auto saved = store_->Save(content, "video/mp4");
        // Storing the error text in place of a path lets a failed save show up in the comparison
        // below.
        paths[i] = saved ? *saved : "error: " + saved.error().Text();
      });
    }
  }
  for (const auto& p : paths) EXPECT_EQ(p, paths[0]);
  EXPECT_EQ(Names().size(), 1u);  // no temporary file left behind
  EXPECT_EQ(*store_->Read(paths[0]), content);
}

// A save cut short by a crash or a kill leaves its temporary file; the next open of the store removes every such
// file and nothing else: finished files, other names, links and directories stay.
TEST_F(MediaStoreTest, LeftoverTemporaryFilesGoWhenTheStoreOpens) {
  auto saved = store_->Save("hello", "image/jpeg");
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  const std::string dir = store_->Dir() + "/";
  // Sixty-four times 'a' is a well-formed hash in lower-case hex, though it belongs to no content
  // here.
  const std::string other(64, 'a');
  auto part = [](const std::string& finished) { return finished + "." + base::Uuid::NewV4().String() + ".part"; };
  const std::vector<std::string> leftovers = {
      part(std::string(kHelloHash) + ".jpg"),  // beside its finished file
      part(other + ".bin"),                    // a file that never became finished
      part(other + ".ogg"),
  };
  // Each name misses the temporary form in one way. Without ".part", the second name has only 64
  // characters and part("notes.jpg") has 46, both under the least length of 103. The last has 64 +
  // 4 + 1 + 36 = 105 and is long enough, but its 36 'x' are no UUID.
  const std::vector<std::string> kept = {
      std::string(kHelloHash) + ".jpg",
      other + ".part",  // a finished file whose extension happens to be ".part"
      "notes.part",
      part("notes.jpg"),
      std::string(kHelloHash) + ".jpg." + std::string(36, 'x') + ".part",
  };
  for (const auto& name : leftovers) WriteFile(dir + name, "half");
  for (const auto& name : kept) {
    // The first name is the file Save made; it must keep its content, which is read back at the
    // end.
    if (name != kept[0]) WriteFile(dir + name, "whole");
  }
  // The link and the folder carry perfectly formed temporary names, so only the check for a
  // regular file keeps them.
  const std::string link = part(other + ".png");
  fs::create_symlink(*saved, dir + link);
  const std::string folder = part(other + ".gif");
  fs::create_directory(dir + folder);

  auto reopened = newMediaStoreBeside(tmp_.File("tolm.db"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Text();

  std::vector<std::string> want = kept;
  want.push_back(link);
  want.push_back(folder);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(), want);
  EXPECT_EQ(*(*reopened)->Read(*saved), "hello");
}

// The zip case is not in the preferred table, so it relies on the host's /etc/mime.types listing
// zip for that type. The case with q="a b" needs the quoted form, because a blank is not allowed
// in a bare value.
TEST(ExtensionForMimeTest, PreferredTableThenSystemTableThenBin) {
  struct Case {
    std::string_view mime, want;
  } cases[] = {
      {"image/jpeg", ".jpg"},        {"image/png", ".png"},          {"image/webp", ".webp"},
      {"image/gif", ".gif"},         {"audio/ogg", ".ogg"},          {"audio/mpeg", ".mp3"},
      {"audio/mp4", ".m4a"},         {"audio/aac", ".aac"},          {"audio/amr", ".amr"},
      {"audio/wav", ".wav"},         {"video/mp4", ".mp4"},          {"video/3gpp", ".3gp"},
      {"video/quicktime", ".mov"},   {"application/pdf", ".pdf"},    {"IMAGE/PNG", ".png"},
      {"  image/png \t", ".png"},    {"image/png; charset=x", ".png"}, {"image/png;q=\"a b\"", ".png"},
      {"", ".bin"},                  {"no/such-type", ".bin"},       {"application/zip", ".zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(extensionForMime(c.mime), c.want) << c.mime;
}

TEST_F(MediaStoreTest, ReadsOnlyRegularFilesInsideTheStore) {
  auto inside = store_->Save("hello", "image/png");
  ASSERT_TRUE(inside.has_value());
  WriteFile(tmp_.File("secret.txt"), "secret");
  fs::create_symlink(tmp_.File("secret.txt"), store_->Dir() + "/link.png");
  fs::create_symlink(*inside, store_->Dir() + "/alias.png");
  // The pipe must be refused before it is opened, since opening one for reading waits for a writer
  // and would hang the test.
  ASSERT_EQ(::mkfifo((store_->Dir() + "/pipe.png").c_str(), 0600), 0);
  fs::create_directory(store_->Dir() + "/sub");

  // These cover a file outside, a way out through "..", a link leading out, a missing file, and
  // things inside that are not regular files. A missing file gives the same error as a forbidden
  // one.
  const std::string refused[] = {
      tmp_.File("secret.txt"),
      store_->Dir() + "/../secret.txt",
      store_->Dir() + "/link.png",
      store_->Dir() + "/missing.png",
      store_->Dir(),
      store_->Dir() + "/sub",
      store_->Dir() + "/pipe.png",
      "/etc/passwd",
  };
  for (const auto& path : refused) {
    auto got = store_->Read(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(got.error().Is(ErrMediaPathNotAllowed)) << path << ": " << got.error().Text();
    EXPECT_TRUE(got.error().Text().starts_with("media path not allowed")) << got.error().Text();
  }
  // A link that stays inside resolves to its target.
  EXPECT_EQ(*store_->ResolvePath(store_->Dir() + "/alias.png"), *inside);
  // The ".." here stays within the store, so it is accepted; what counts is the resolved place,
  // not the presence of "..".
  EXPECT_EQ(*store_->Read(store_->Dir() + "/sub/../" + fs::path(*inside).filename().string()), "hello");

  // A relative path counts from the working directory.
  const auto cwd = fs::current_path();
  fs::current_path(tmp_.File(""));
  auto relative = store_->Read("media/" + fs::path(*inside).filename().string());
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // leave the test early.
  fs::current_path(cwd);
  ASSERT_TRUE(relative.has_value()) << relative.error().Text();
  EXPECT_EQ(*relative, "hello");
}

TEST_F(MediaStoreTest, ReadCapIs64MiB) {
  const std::string exact = store_->Dir() + "/exact.bin";
  const std::string over = store_->Dir() + "/over.bin";
  // The comma expression first creates an empty file and then yields its path, since resize_file
  // needs an existing file. Growing it fills it with zeros, so no large buffer has to be written.
  fs::resize_file((WriteFile(exact, ""), exact), kMaxMediaBytes);
  fs::resize_file((WriteFile(over, ""), over), kMaxMediaBytes + 1);
  auto got = store_->Read(exact);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // 64 * 1024 * 1024 = 67108864, the largest size accepted; one byte more is refused by the size
  // check before any reading.
  EXPECT_EQ(got->size(), 67108864u);
  auto refused = store_->Read(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "media file too large: 67108865 bytes");
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp
