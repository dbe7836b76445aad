// The page wrapper: the page of a good run, the error page byte for byte, its include paths, the
// escaping of what it inserts, its log lines, and the support link.
#include "app/client/impl/tpt/tpt_template.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace TPT {
namespace {

using tarvo::LogLevel;
using tarvo::test::TempDir;
using tarvo::test::writeFile;
namespace fs = std::filesystem;

// The error page as a browser gets it, written out in full.
std::string expectedPage(const std::string& message) {
  // The message goes in as it stands. A test that expects escaped text must pass the entities
  // itself.
  return "<html><body><h1>An error occurred</h1><p>" + message +
         "</p><p>Please contact your device vendor for support and report this error. "
         "<a href=\"javascript:history.back()\">Go back</a> or "
         "<a href=\"tarvo://self/discover\">check for local devices</a>.";
}

// skin/templates holds the templates, skin/static and inc are further include folders.
class TptTemplateTest : public tarvo::test::FreshLogTest {
 protected:
  // The base class set-up has to be called by hand, since this override replaces it. The folder
  // "gone" used by one include case is deliberately not among those made here.
  void SetUp() override {
    FreshLogTest::SetUp();
    fs::create_directories(templates());
    fs::create_directories(dir.file("skin/static"));
    fs::create_directories(dir.file("inc"));
  }
  std::string templates() const { return dir.file("skin/templates"); }
  std::string page(const std::string& name, const std::string& text) {
    writeFile(templates() + "/" + name, text);
    return templates() + "/" + name;
  }
  // The output starts as "stale" so that a render which appends to it, or leaves it alone, fails;
  // an empty template must turn it into "". Each call builds its own TptTemplate and symbol table,
  // so nothing that survives from one render to the next can be held in those objects.
  std::string render(const std::string& path, const std::string& includeDirectory = "") {
    SymbolTable symbols;
    symbols.set("who", "ann");
    std::string output = "stale";
    TptTemplate(path).render(symbols, output, includeDirectory);
    return output;
  }

  TempDir dir;
};

// A single warning is enough to replace the whole page: the "text" before the @if does not appear
// in the result. Several messages come out as one list item each, in the order of their lines.
TEST_F(TptTemplateTest, PagesAndErrorPages) {
  EXPECT_EQ(render(page("ok.tpt", "hello ${who}")), "hello ann");
  EXPECT_EQ(render(page("empty.tpt", "")), "");

  const std::string missing = templates() + "/missing.tpt";
  EXPECT_EQ(render(missing), expectedPage("Could not find template: " + missing));

  const std::string warns = page("warns.tpt", "text @if(1, 2){A}");
  EXPECT_EQ(render(warns), expectedPage("Error(s) when patching template " + warns +
                                        ": <p><ul><li>Warning: extra parameters ignored at "
                                        "line 1</li></ul></p>"));

  const std::string two = page("two.tpt", "@nope()\n@pop(v)");
  EXPECT_EQ(render(two), expectedPage("Error(s) when patching template " + two +
                                      ": <p><ul><li>Undefined macro: @nope at line 1</li>"
                                      "<li>@pop takes destination and array parameters at line "
                                      "2</li></ul></p>"));
}

// The rows pin the search order. A given folder wins over the others, an empty one means the
// template's own folder, and the static folder serves only when the earlier place has no such
// file.
TEST_F(TptTemplateTest, IncludePathsInOrder) {
  const struct {
    const char* what;
    bool inInc, inTemplates, inStatic;
    const char* includeDirectory;
    const char* output;
  } cases[] = {
      {"the given folder first", true, true, true, "inc", "inc"},
      {"no folder given: the template's own", true, true, true, "", "templates"},
      {"then the static folder", true, false, true, "", "static"},
      {"a given folder that does not exist is passed over", false, true, false, "gone",
       "templates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each copy of part.tpt holds the name of its own folder, so the rendered text tells which
    // copy was read.
    const std::pair<bool, std::string> places[] = {{c.inInc, dir.file("inc")},
                                                   {c.inTemplates, templates()},
                                                   {c.inStatic, dir.file("skin/static")}};
    for (const auto& [present, folder] : places) {
      // Clears what an earlier row left behind; removing a file that does not exist is no error.
      fs::remove(folder + "/part.tpt");
      if (present) writeFile(folder + "/part.tpt", fs::path(folder).filename().string());
    }
    const std::string path = page("main.tpt", "@include('part.tpt')");
    // An empty folder name is passed on as empty, not turned into a path under the temporary
    // directory, so that the default search is what runs.
    const std::string include = *c.includeDirectory ? dir.file(c.includeDirectory) : "";
    EXPECT_EQ(render(path, include), c.output);
  }
}

// Sets the modification time of `path` (its bytes are kept across renders only when that time
// lies a few seconds back).
void dateFile(const std::string& path, std::time_t seconds) {
  // The first entry is the access time and the second the modification time, both on a whole
  // second. A failed assertion leaves only this function, and the calling test goes on.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(TptTemplateTest, ChangedFilesTakeEffectOnTheNextRender) {
  const std::time_t now = std::time(nullptr);
  const struct {
    const char* what;
    bool changeInclude;         // else the page's own template
    bool replace;               // a new file renamed over the old one, else rewritten in place
    std::time_t before, after;  // the times the file is dated to before and after the change
  } cases[] = {
      {"the template, changed later", false, false, now - 3600, now - 1800},
      {"the included file, changed later", true, false, now - 3600, now - 1800},
      // Same size and time: only the file's identity tells.
      {"the template, replaced", false, true, now - 3600, now - 3600},
      {"the included file, replaced", true, true, now - 3600, now - 3600},
      // Changed again with the same size and time: a file that recent was never kept (dated
      // ahead, it stays too recent however long the test takes).
      {"the template, changed again at once", false, false, now + 60, now + 60},
      {"the included file, changed again at once", true, false, now + 60, now + 60},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row gets file names of its own, so bytes kept from an earlier row cannot affect it.
    const std::string id = std::to_string(n++);
    const std::string part = "part" + id + ".tpt";
    const std::string main = page("main" + id + ".tpt", "1[@include('" + part + "')]");
    const std::string included = templates() + "/" + part;
    writeFile(included, "one");
    const std::string changed = c.changeInclude ? included : main;
    // The file that is not changed is dated an hour back, old enough to be kept.
    dateFile(main, c.changeInclude ? now - 3600 : c.before);
    dateFile(included, c.changeInclude ? c.before : now - 3600);
    EXPECT_EQ(render(main), "1[one]");
    // The second render can be served from kept bytes, so the change below is tested against a
    // file already in use.
    EXPECT_EQ(render(main), "1[one]");

    // The new text is as long as the old one ("two" for "one", a leading 2 for 1), so the size
    // never gives the change away.
    const std::string text = c.changeInclude ? "two" : "2[@include('" + part + "')]";
    if (c.replace) {
      writeFile(changed + ".new", text);
      fs::rename(changed + ".new", changed);
    } else {
      writeFile(changed, text);
    }
    // Writing sets the time to the present, so it is set again here. The replaced rows need their
    // old time back, or the time alone would reveal the change.
    dateFile(changed, c.after);
    EXPECT_EQ(render(main), c.changeInclude ? "1[two]" : "2[one]");
  }
}

// Both files are old enough to be kept, so this shows that kept bytes do not outlive their file.
// The include goes first, while the page is still there to report it. Its error gives the name as
// written in the template, whereas a missing page is reported with its full path.
TEST_F(TptTemplateTest, DeletedFilesGiveTheirErrorsAfterBeingRendered) {
  const std::string main = page("main.tpt", "[@include('part.tpt')]");
  const std::string part = templates() + "/part.tpt";
  writeFile(part, "one");
  dateFile(main, std::time(nullptr) - 3600);
  dateFile(part, std::time(nullptr) - 3600);
  ASSERT_EQ(render(main), "[one]");

  fs::remove(part);
  EXPECT_EQ(render(main), expectedPage("Error(s) when patching template " + main +
                                       ": <p><ul><li>File Error: Could not read part.tpt at "
                                       "line 1</li></ul></p>"));
  fs::remove(main);
  EXPECT_EQ(render(main), expectedPage("Could not find template: " + main));
}

// Renders on several threads at once while the included file changes between two versions:
// every page is whole and of one version.
TEST_F(TptTemplateTest, RendersOnSeveralThreadsWhileAFileChanges) {
  const std::string main = page("main.tpt", "[@include('part.tpt')]");
  const std::string part = templates() + "/part.tpt";
  // The versions differ in both letter and length, so a mixed or shortened page matches neither.
  const std::string versions[] = {std::string(3000, 'a'), std::string(5000, 'b')};
  writeFile(part, versions[0]);
  const std::time_t now = std::time(nullptr);
  dateFile(main, now - 3600);
  dateFile(part, now - 3600);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads only count bad pages; the check itself is made on the main thread once they have
    // ended.
    threads.emplace_back([&] {
      for (int i = 0; i < 300 && !done; ++i) {
        const std::string page = render(main);
        if (page != "[" + versions[0] + "]" && page != "[" + versions[1] + "]") ++bad;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    const std::string next = part + ".new";
    writeFile(next, versions[(i + 1) % 2]);
    // The new file is dated before it is renamed into place, so readers never meet it with a fresh
    // time. Each round gets a different second, from now - 3000 to now - 2951, all old enough to
    // be kept.
    dateFile(next, now - 3000 + i);
    // A rename swaps the file in one step: a reader opens the old file or the new one, never one
    // half written.
    fs::rename(next, part);
  }
  done = true;
  // The threads use this function's locals by reference, so they must end before it returns.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(TptTemplateTest, InsertedTextsAreEscapedOnlyInThePage) {
  // The template text is @include('<script>"&\''), where the backslash keeps the inner quote from
  // ending the name. The page must show entities for these characters, while the log lines keep
  // them raw.
  const std::string path = page("x.tpt", "@include('<script>\"&\\'')");
  const std::string rendered = render(path);
  EXPECT_EQ(rendered, expectedPage("Error(s) when patching template " + path +
                                   ": <p><ul><li>File Error: Could not read "
                                   "&lt;script&gt;&quot;&amp;&#39; at line 1</li></ul></p>"));
  EXPECT_TRUE(logged(LogLevel::error,
                     "Error when patching TPT template: File Error: Could not read "
                     "<script>\"&' at line 1"));
  EXPECT_TRUE(logged(LogLevel::error, "Template error: Error(s) when patching template"));

  const std::string missing = templates() + "/<b>.tpt";
  EXPECT_EQ(render(missing),
            expectedPage("Could not find template: " + templates() + "/&lt;b&gt;.tpt"));
  EXPECT_TRUE(logged(LogLevel::error, "Template error: Could not find template: " + missing));
}

// Details are percent-encoded, with a space as %20, so an "&" in them cannot start another
// parameter. The scheme comes from the configuration in force, which is why each configuration
// object is made before the calls that rely on it.
TEST(TptSupportLink, LinkToTheReportPage) {
  const tarvo::test::TestConfiguration defaults;
  EXPECT_EQ(makeSupportLink(12, "x"),
            "<a href=\"tarvo://self/prompt_submit_report?error_code=12&details=x\">Support</a>");
  EXPECT_EQ(makeSupportLink(-3, "a&b\"c d"),
            "<a href=\"tarvo://self/prompt_submit_report?error_code=-3&details=a%26b%22c%20d\">"
            "Support</a>");
  const tarvo::test::TestConfiguration other({"urlScheme=own"});
  EXPECT_EQ(makeSupportLink(1, ""),
            "<a href=\"own://self/prompt_submit_report?error_code=1&details=\">Support</a>");
}

}  // namespace
}  // namespace TPT
