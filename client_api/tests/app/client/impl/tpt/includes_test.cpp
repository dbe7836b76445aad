// @include and @includetext over a small folder tree: the search order, the bare-name rule, the
// names refused because they could leave the bundle, and what an included file brings along.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/tpt/test_support.h"
#include "support/temp_dir.h"

namespace TPT {
namespace {

using tarvo::test::TempDir;
using tarvo::test::writeFile;
namespace fs = std::filesystem;

// root/x.tpt (outside the bundle), root/bundle/A and root/bundle/B as the include paths.
class TemplateIncludes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(a() + "/sub");
    fs::create_directories(b());
    writeFile(dir.file("x.tpt"), "SECRET");
  }
  std::string a() const { return dir.file("bundle/A"); }
  std::string b() const { return dir.file("bundle/B"); }

  test::Rendered run(const std::string& text) {
    return test::render(text, test::sampleTable(), [this](TemplateParser& parser) {
      parser.addIncludePath(a());
      parser.addIncludePath(b());
    });
  }

  void expectIncluded(const std::string& text, const std::string& output,
                      const std::vector<std::string>& messages) {
    SCOPED_TRACE(text);
    const test::Rendered result = run(text);
    EXPECT_EQ(result.output, output);
    EXPECT_EQ(result.messages, messages);
  }

  TempDir dir;
};

TEST_F(TemplateIncludes, SearchOrder) {
  const struct {
    const char* what;
    const char* inA;  // nullptr: no file
    const char* inB;
    std::string output;
    std::vector<std::string> messages;
  } cases[] = {
      {"found in A", "A", "B", "A", {}},
      {"only in B", nullptr, "B", "B", {}},
      {"empty in A", "", "B", "B", {}},
      {"nowhere", nullptr, nullptr, "", {"File Error: Could not read x.tpt at line 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(a() + "/x.tpt");
    fs::remove(b() + "/x.tpt");
    if (c.inA) writeFile(a() + "/x.tpt", c.inA);
    if (c.inB) writeFile(b() + "/x.tpt", c.inB);
    const test::Rendered result = run("@include('x.tpt')");
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.messages, c.messages);
  }
}

TEST_F(TemplateIncludes, NoWorkingDirectoryFallback) {
  // The working folder holds x.tpt: a name found on no include path is still not read from it.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const test::Rendered result = run("@include('x.tpt')@includetext('x.tpt')");
  fs::current_path(before);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.messages,
            (std::vector<std::string>{"File Error: Could not read x.tpt at line 1",
                                      "File Error: Could not read x.tpt at line 1"}));
}

TEST_F(TemplateIncludes, NamesLeavingTheBundleAreRefused) {
  // Each name would reach a readable file from A if it were tried.
  writeFile(a() + "/c:x", "SECRET");
  const std::string names[] = {dir.file("x.tpt"), "../../x.tpt", "sub/../../../x.tpt", "c:x",
                               "sub/..",          ".."};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (const char* directive : {"@include", "@includetext"}) {
      const test::Rendered result = run(std::string(directive) + "('" + name + "')");
      EXPECT_EQ(result.output, "");
      EXPECT_EQ(result.messages,
                std::vector<std::string>{"File Error: Could not read " + name + " at line 1"});
    }
  }
  // A name going down into the bundle is fine.
  writeFile(a() + "/sub/y.tpt", "Y");
  EXPECT_EQ(run("@include('sub/y.tpt')").output, "Y");
}

TEST_F(TemplateIncludes, BareNameInTheTemplatesOwnFolder) {
  // A parser made over a file finds a bare name beside it, after its include paths.
  writeFile(dir.file("bundle/page.tpt"), "[@include('x.tpt')]");
  writeFile(dir.file("bundle/x.tpt"), "beside");
  TemplateParser parser(dir.file("bundle/page.tpt"), test::sampleTable());
  EXPECT_EQ(parser.run(), "[beside]");
  TemplateParser first(dir.file("bundle/page.tpt"), test::sampleTable());
  writeFile(b() + "/x.tpt", "B");
  first.addIncludePath(b());
  EXPECT_EQ(first.run(), "[B]");
}

TEST_F(TemplateIncludes, WhatIncludedFilesBring) {
  writeFile(a() + "/ref.tpt", "${x}");
  writeFile(a() + "/defs.tpt", "@macro(greet, who){hi ${who}}");
  writeFile(a() + "/bad.tpt", "\n@nope()");
  writeFile(a() + "/calls.tpt", "@macro(inner){a@nope()b}@inner()");
  writeFile(a() + "/self.tpt", "@include('self.tpt')");
  expectIncluded("@includetext('ref.tpt')|@include('ref.tpt')", "${x}|42", {});
  expectIncluded("@if(1){@include('defs.tpt')}@greet('bo')", "hi bo", {});
  expectIncluded("@include('bad.tpt')", "\n", {"Undefined macro: @nope at line 2"});
  expectIncluded("@include('calls.tpt')", "ab", {});
  expectIncluded("@include('self.tpt')", "", {"Include or macro nesting too deep at line 1"});
  expectIncluded("@include()", "", {"Error: @include takes exactly 1 parameter at line 1"});
  expectIncluded("@include(list)", "", {"Error: @include excpects string at line 1"});
  expectIncluded("@includetext(1, 2)", "",
                 {"Error: @includetext takes exactly 1 parameter at line 1"});
  expectIncluded("@using('a')@using()@using(list)", "",
                 {"Error: @using takes exactly 1 parameter at line 1",
                  "Error: @using excpects string at line 1"});
}

}  // namespace
}  // namespace TPT
