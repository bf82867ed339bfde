// test_module_file_source.cpp - what the module file carries besides code:
// the gzip-compressed source diff in .module_hgdiff (its form, the round
// trip through kvhost inspect --extract-source, and refusal of hostile
// paths), the metadata texts generated from a README, and the absence of
// build paths.
#include <map>
#include <regex>
#include <sstream>

#include "modfile/elf.h"
#include "mo_test.h"

namespace {

namespace fs = std::filesystem;

// Returns the raw contents of one section, NULs included, because the length is passed with the
// pointer. A missing section and an empty one both come back as "", so a caller that needs the
// section must check the size itself, as SetUp does.
std::string section_bytes(const ElfFile &f, const std::string &name)
{
    int i = elf_find_section(f, name);
    // Index 0 is the null section every ELF section table starts with, so it counts as not found,
    // just like a negative index.
    if (i <= 0)
        return "";
    const ElfSection &s = f.sections[i];
    return std::string((const char *)f.bytes.data() + s.offset, s.size);
}

// Loads the demo module afresh for each test and keeps both the parsed file and its compressed
// diff. The fixtures derived from it use the same module as a carrier: they swap another diff into
// .module_hgdiff and hand the result to extract().
class SourceDiff : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
        // `file` and `gz` without checking them again.
        ASSERT_TRUE(elf_read_file(DEMO_MO_PATH, &file, &error)) << error;
        gz = section_bytes(file, ".module_hgdiff");
        // A gzip stream has a 10-byte header and an 8-byte trailer, so 18 bytes or fewer leave no
        // room for data. The check also makes it valid to index the header bytes directly.
        ASSERT_GT(gz.size(), 18u) << "no .module_hgdiff";
    }

    // Runs kvhost inspect --extract-source on `bytes` as a module file.
    mo::Command extract(const std::vector<uint8_t> &bytes, const std::string &dir)
    {
        // The input and the output folder are siblings inside `dir`, so a path that climbs one
        // level out of "out" would land in `dir`, where a test can look for it. The status is
        // returned unchecked because some callers expect success and others a refusal.
        std::string path = dir + "/in.mo";
        mo::write_bytes(path, bytes.data(), bytes.size());
        return test_files::kvhost({"inspect", "--extract-source", dir + "/out", path});
    }

    ElfFile file;
    // Still compressed; a test that reads the diff inflates it first.
    std::string gz;
};

TEST_F(SourceDiff, IsOneGzipStreamWithoutNameOrTime)
{
    const uint8_t *h = (const uint8_t *)gz.data();
    EXPECT_EQ(h[0], 0x1f);
    EXPECT_EQ(h[1], 0x8b);
    EXPECT_EQ(h[2], 8) << "deflate";
    // Bit 3 of the flag byte announces a file name and bit 4 a comment. Either would add bytes
    // that have nothing to do with the sources.
    EXPECT_EQ(h[3] & 0x08, 0) << "a file name in the header";
    EXPECT_EQ(h[3] & 0x10, 0) << "a comment in the header";
    // The time stamp is four bytes, lowest first. The top byte is cast to unsigned before the
    // shift, since a value of 0x80 or more shifted by 24 does not fit an int. A stamp other than 0
    // would make two builds of equal sources differ.
    EXPECT_EQ(h[4] | h[5] << 8 | h[6] << 16 | (uint32_t)h[7] << 24, 0u) << "a time stamp";
    mo::gunzip(gz);
}

TEST_F(SourceDiff, NamesEveryModuleFileAgainstTheRevision)
{
    std::string diff = mo::gunzip(gz);
    // Twelve zeros stand for "no revision" when git cannot name HEAD; the generator tests below
    // expect the same id for files in a scratch folder.
    std::string revision(12, '0');
    mo::Command head = mo::run("git -C " + mo::shell_quote(SOURCE_DIR) + " rev-parse HEAD");
    // The diff carries a 12-digit id while rev-parse prints the full hash, so only its start is
    // compared.
    if (head.status == 0 && head.output.size() >= 12)
        revision = head.output.substr(0, 12);

    std::vector<std::string> paths;
    // The path group accepts no white space, so a module file with a space in its name would fail
    // the match below.
    std::regex line("^diff -r ([0-9a-f]{12}) (\\S+)$");
    std::istringstream in(diff);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        // Added source lines begin with '+', so a source line that itself reads "diff -r ..." is
        // not taken for a header.
        if (l.compare(0, 5, "diff ") != 0)
            continue;
        // The captures point into `l`, which the next getline overwrites, so they are copied out
        // within this turn of the loop.
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(m[1].str(), revision) << "diff made before the last commit? rebuild";
        paths.push_back(m[2]);
    }
    // Comparing whole vectors makes order count, and a missing, extra or repeated path fails too.
    EXPECT_EQ(paths, mo::module_files(SOURCE_DIR, "modules/demo")) << "sorted, all of them";
}

TEST_F(SourceDiff, ExtractsTheModuleSourcesByteForByte)
{
    std::string dir = mo::scratch_dir();
    mo::Command c = extract(file.bytes, dir);
    ASSERT_EQ(c.status, 0) << c.output;
    std::vector<std::string> want = mo::module_files(SOURCE_DIR, "modules/demo");
    // The lists of names are compared before the contents, so a file that extraction added or left
    // out is reported as such and not as a difference in bytes.
    EXPECT_EQ(mo::module_files(dir + "/out", "modules/demo"), want);
    for (const std::string &p : want) {
        std::string got = mo::read_text(dir + "/out/" + p);
        std::string source = mo::read_text(std::string(SOURCE_DIR) + "/" + p);
        // The form of mismatch with four iterators stops at the end of the shorter text. If "ab"
        // was extracted and the source is "abc", `at` is 2, the length of the shorter one.
        size_t at = std::mismatch(got.begin(), got.end(), source.begin(), source.end()).first - got.begin();
        EXPECT_TRUE(got == source) << p << ": extracted " << got.size() << " bytes, source " << source.size()
                                   << ", first difference at byte " << at << " (changed since the build? rebuild)";
    }
}

// ---- the diff generator on files made to be awkward -----------------------

struct Fixture {
    // Relative to the source root. It goes unchanged into the list file, the expected diff header
    // and the path of the extracted file.
    const char *path;
    // Measured with strlen, so a fixture cannot contain a NUL byte.
    const char *text;
    const char *hunk;   // the hunk header the diff must give it, "" for none
};

// An unterminated last line counts as a line, so "one\nlast" needs a hunk of 2 and "z" a hunk of
// 1, while three bare newlines make 3. The carriage returns belong to their lines. The CMake
// fixture holds list separators, unbalanced brackets, a variable reference and a backslash, which
// a CMake script can easily split or expand. The first entry must stay a_plain.txt, because a
// later test reads its text as fixtures[0].
const Fixture fixtures[] = {
    {"mod/a_plain.txt", "one\ntwo\n", "@@ -0,0 +1,2 @@"},
    {"mod/b_no_newline.txt", "one\nlast", "@@ -0,0 +1,2 @@"},
    {"mod/c_single.txt", "z", "@@ -0,0 +1,1 @@"},
    {"mod/d_empty.txt", "", ""},
    {"mod/e_blank_lines.txt", "\n\n\n", "@@ -0,0 +1,3 @@"},
    {"mod/f_crlf.txt", "x\r\ny\r\n", "@@ -0,0 +1,2 @@"},
    {"mod/g_cmake_syntax.txt", "a;b [c ${X} \\ \"q\" ]]\n;\n[[\n", "@@ -0,0 +1,3 @@"},
    {"mod/sub/h_nested.h", "#define X 1\n", "@@ -0,0 +1,1 @@"},
};

class SourceDiffGenerator : public SourceDiff {
protected:
    // Writes the fixtures under dir/src and runs the build's diff script on them.
    std::string generate(const std::string &dir)
    {
        // One path per line, in table order, each ended by a newline.
        std::string list;
        for (const Fixture &f : fixtures) {
            fs::path p = fs::path(dir) / "src" / f.path;
            fs::create_directories(p.parent_path());
            mo::write_bytes(p.string(), f.text, strlen(f.text));
            list += std::string(f.path) + "\n";
        }
        mo::write_bytes(dir + "/list.txt", list.data(), list.size());
        // CMake needs the -D definitions ahead of -P, or the script runs without them. ROOT is the
        // folder the listed paths are relative to, and the folders are quoted because they pass
        // through a shell.
        mo::Command c = mo::run(std::string(MO_CMAKE) + " -DROOT=" + mo::shell_quote(dir + "/src") + " -DLIST=" +
                                mo::shell_quote(dir + "/list.txt") + " -DOUT=" + mo::shell_quote(dir + "/diff.gz") +
                                " -DGZIP=gzip -P " SOURCE_DIR "/cmake/module_source_diff.cmake");
        // gtest's fatal assertions work only in functions returning void, so a failed script is
        // recorded here and the caller carries on with whatever was written.
        EXPECT_EQ(c.status, 0) << c.output;
        return mo::read_text(dir + "/diff.gz");
    }
};

TEST_F(SourceDiffGenerator, GivesEachFileItsHunk)
{
    std::string dir = mo::scratch_dir();
    std::string diff = mo::gunzip(generate(dir));
    for (const Fixture &f : fixtures) {
        SCOPED_TRACE(f.path);
        // The newline after the path is part of the search text, so a path cannot match as the
        // beginning of a longer one.
        std::string head = std::string("diff -r 000000000000 ") + f.path + "\n--- /dev/null\n+++ b/" + f.path + "\n";
        size_t at = diff.find(head);
        ASSERT_NE(at, std::string::npos) << diff;
        std::string after = diff.substr(at + head.size());
        // With a hunk expected, the text right after the header must be that hunk line and its
        // newline: for "@@ -0,0 +1,1 @@", 15 characters plus one. An empty file gets no hunk, so
        // its header is followed by the next file's header or by the end of the diff.
        if (*f.hunk)
            EXPECT_EQ(after.compare(0, strlen(f.hunk) + 1, std::string(f.hunk) + "\n"), 0) << after;
        else
            EXPECT_TRUE(after.empty() || after.compare(0, 5, "diff ") == 0) << after;
    }
    // The marker must come directly after the unterminated line, and the added line before it
    // still ends in a newline of its own. These two checks cover such a line after another one and
    // as the only line.
    EXPECT_NE(diff.find("+one\n+last\n\\ No newline at end of file\n"), std::string::npos);
    EXPECT_NE(diff.find("+z\n\\ No newline at end of file\n"), std::string::npos);
}

TEST_F(SourceDiffGenerator, RoundTripsThroughTheModuleFile)
{
    std::string dir = mo::scratch_dir();
    // Only the diff is exchanged; the demo module around it gives kvhost a real module file to
    // open.
    std::vector<uint8_t> mo_bytes = mo::with_section_contents(file.bytes, ".module_hgdiff", generate(dir));
    mo::Command c = extract(mo_bytes, dir);
    ASSERT_EQ(c.status, 0) << c.output;
    // The set includes CRLF text and files without a final newline, so an extractor that tidied
    // line ends would fail here.
    for (const Fixture &f : fixtures)
        EXPECT_EQ(mo::read_text(dir + "/out/" + f.path), f.text) << f.path;
}

// Extraction over an earlier one replaces it whole; a folder that holds
// anything kvhost did not write there is refused by name, untouched, and
// no temporary is left behind.
TEST_F(SourceDiffGenerator, ReplacesAnEarlierExtractionWholeAndRefusesAnythingElse)
{
    std::string dir = mo::scratch_dir();
    std::vector<uint8_t> mo_bytes = mo::with_section_contents(file.bytes, ".module_hgdiff", generate(dir));
    mo::Command c = extract(mo_bytes, dir);
    ASSERT_EQ(c.status, 0) << c.output;
    // The 29 bytes exceed the 8 of the real text, so writing over the file without truncating it
    // would leave a visible tail.
    mo::write_bytes(dir + "/out/mod/a_plain.txt", "stale and longer than the new", 29);
    c = extract(mo_bytes, dir);
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_EQ(mo::read_text(dir + "/out/mod/a_plain.txt"), fixtures[0].text);

    // A folder now stands where kvhost had written a file. Its path is one the diff names, so the
    // refusal has to depend on what is there and not on the name alone.
    fs::remove(dir + "/out/mod/c_single.txt");
    fs::create_directories(dir + "/out/mod/c_single.txt");
    c = extract(mo_bytes, dir);
    EXPECT_EQ(c.status, 1) << c.output;
    EXPECT_NE(c.output.find("kvhost inspect: --extract-source: '" + dir +
                            "/out' was written by kvhost, but it now also holds 'mod/c_single.txt'"),
              std::string::npos)
        << c.output;
    // The folder survives, and a_plain.txt still holds the text from the second run, so the
    // refused run neither deleted nor replaced anything.
    EXPECT_TRUE(fs::is_directory(dir + "/out/mod/c_single.txt"));
    EXPECT_EQ(mo::read_text(dir + "/out/mod/a_plain.txt"), fixtures[0].text);
    // The walk starts at `dir` and not at "out", so a temporary left beside the output folder is
    // found as well.
    for (const auto &e : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("tmp-"), std::string::npos) << e.path();
}

// The diff is a standard one: patch builds the same files from it.
TEST_F(SourceDiffGenerator, AppliesWithPatch)
{
    // GTEST_SKIP returns from the test, so nothing below runs without the tool.
    if (!mo::have_tool("patch"))
        GTEST_SKIP() << "patch is not installed";
    std::string dir = mo::scratch_dir();
    std::string diff = mo::gunzip(generate(dir));
    mo::write_bytes(dir + "/all.diff", diff.data(), diff.size());
    fs::create_directories(dir + "/patched");
    // -p1 strips the leading "b/" of the "+++ b/mod/..." lines, which puts the files under
    // patched/mod. The diff is named relative to the folder the shell has just changed into.
    mo::Command c = mo::run("cd " + mo::shell_quote(dir + "/patched") + " && patch -s -p1 < ../all.diff");
    ASSERT_EQ(c.status, 0) << c.output;
    for (const Fixture &f : fixtures)
        if (*f.text) {   // patch makes no file from a diff without a hunk
            EXPECT_EQ(mo::read_text(dir + "/patched/" + f.path), f.text) << f.path;
        }
}

// ---- a hostile source diff ---------------------------------------------------

struct Hostile {
    // Serves both as the printed form of the parameter and as the source of the test's name
    // suffix.
    const char *name;
    std::string gz;   // the section's contents
    // A part of the expected output, enough to tell which check refused the diff.
    const char *message;
};

// Builds a one-file diff in the generator's form around any path, without checking it. The default
// body adds the single line "x"; cases about damaged hunks pass their own.
std::string new_file(const std::string &path, const std::string &body = "@@ -0,0 +1,1 @@\n+x\n")
{
    return "diff -r 000000000000 " + path + "\n--- /dev/null\n+++ b/" + path + "\n" + body;
}

// Each entry breaks one rule. The long hunk promises 5 lines and has 1; the line not added starts
// with a space, which marks context; the mismatched entry names "a" in its header and another file
// after "+++". Cutting at 20 bytes keeps the 10-byte gzip header but not the whole stream, and
// "junk" accounts for the 4 bytes in its message.
const Hostile hostile[] = {
    {"parent directory", mo::gzip(new_file("../escaped")), "refusing \"../escaped\": '..' in path"},
    {"parent inside the path", mo::gzip(new_file("a/../../escaped")), "'..' in path"},
    {"absolute path", mo::gzip(new_file("/tmp/escaped")), "absolute path"},
    {"empty component", mo::gzip(new_file("a//b")), "empty path component"},
    // A good file first: nothing may be written when a later one is refused.
    {"good then bad", mo::gzip(new_file("fine.txt") + new_file("../escaped")), "'..' in path"},
    {"hunk longer than the diff", mo::gzip(new_file("a", "@@ -0,0 +1,5 @@\n+x\n")),
     "hunk of 5 lines runs past the end"},
    {"line not added", mo::gzip(new_file("a", "@@ -0,0 +1,2 @@\n+x\n y\n")), "expected an added line"},
    {"mismatched new-file line", mo::gzip("diff -r 000000000000 a\n--- /dev/null\n+++ b/elsewhere\n"),
     "expected '+++ b/a'"},
    {"not gzip", "plain text, not compressed", "not a valid gzip stream"},
    {"truncated gzip", mo::gzip(new_file("a")).substr(0, 20), "not a valid gzip stream"},
    {"bytes after the stream", mo::gzip(new_file("a")) + "junk", "4 bytes after the gzip stream"},
};

// gtest finds this through the argument's type, so it must stay in the namespace of Hostile.
// Failures then show the case's name in place of the struct's bytes.
void PrintTo(const Hostile &h, std::ostream *os) { *os << h.name; }

class HostileSourceDiff : public SourceDiff, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileSourceDiff, IsRefusedAndWritesNothing)
{
    const Hostile &h = GetParam();
    std::string dir = mo::scratch_dir();
    // The entry's bytes go in as they are, since some are deliberately not a complete gzip stream.
    mo::Command c = extract(mo::with_section_contents(file.bytes, ".module_hgdiff", h.gz), dir);
    // A crash is checked apart from the status, so that a refusal means kvhost ended in an orderly
    // way with status 1.
    EXPECT_FALSE(c.crashed);
    EXPECT_EQ(c.status, 1) << c.output;
    EXPECT_NE(c.output.find(h.message), std::string::npos) << c.output;
    // Both "../escaped" and "a/../../escaped", taken from dir/out, resolve to this path.
    EXPECT_FALSE(fs::exists(dir + "/escaped"));
    // This holds for "good then bad" too, where fine.txt comes first and would be acceptable by
    // itself: the whole diff has to be checked before anything is written.
    EXPECT_FALSE(fs::exists(dir + "/out")) << "wrote files from a refused diff";
}

// gtest allows only letters, digits and underscores in a name and the table's names contain
// spaces, so they are converted. Two entries must not convert to the same name.
INSTANTIATE_TEST_SUITE_P(Diffs, HostileSourceDiff, ::testing::ValuesIn(hostile),
                         [](const ::testing::TestParamInfo<Hostile> &info) { return mo::param_name(info.param.name); });

// ---- metadata texts from a README -------------------------------------------

// Runs the build's texts script on `readme`; returns its status and output,
// and the header in *header.
mo::Command make_texts(const std::string &dir, const std::string &readme, std::string *header,
                       const std::string &env = "SOURCE_DATE_EPOCH=1234567890")
{
    mo::write_bytes(dir + "/README.md", readme.data(), readme.size());
    // `env` goes into the command unquoted as an assignment. The default pins the build date; a
    // caller that passes its own gives up that pin.
    mo::Command c =
        mo::run("env " + env + " " + MO_CMAKE + " -DREADME=" + mo::shell_quote(dir + "/README.md") +
                " -DOUT=" + mo::shell_quote(dir + "/module_texts.h") + " -P " SOURCE_DIR "/cmake/module_texts.cmake");
    *header = mo::read_text(dir + "/module_texts.h");
    // The status is left to the caller, as the malformed READMEs are meant to fail. The header
    // text means something only after a status of 0.
    return c;
}

TEST(ModuleTexts, HostileTextsCompileToExactlyTheirBytes)
{
    std::string dir = mo::scratch_dir();
    // The map iterates in key order, AUTHOR first and WEBSITE last. The generated program and the
    // expected output both loop over it, so their texts line up. The values try to end a comment,
    // close the string literal, form a trigraph and trigger CMake's expansion. Writing ?\?= keeps
    // this source free of the trigraph while the value still contains it.
    const std::map<std::string, std::string> want = {
        {"NAME", "Demo \"quoted\" \\ back"},
        {"DESCRIPTION", "Line one */ #define X ?\?= \\n still the same paragraph"},
        {"AUTHOR", "K\xc3\xb6vr\xc3\xa4k; [x] ${HOME} @X@"},
        {"LICENSE", "\"); int evil = 1; (\""},
        {"WEBSITE", "https://kovrak.example/?a=1&b=\\"},
    };
    // The description is broken over two lines here, and the expected text joins them with a
    // space. Fields appear both with and without the leading "- ", and the prose after the list
    // must not disturb the fields.
    std::string readme = "# " + want.at("NAME") +
                         "\n\nLine one */ #define X ?\?=\n\\n still the same "
                         "paragraph\n\n- Author: " +
                         want.at("AUTHOR") + "\nLicense: " + want.at("LICENSE") + "\n- Website: " + want.at("WEBSITE") +
                         "\n\nProse [with an unbalanced bracket;\n";
    std::string header;
    mo::Command c = make_texts(dir, readme, &header);
    ASSERT_EQ(c.status, 0) << c.output;

    // Compile the header and print each text back, NUL-separated.
    std::string prog = "#include <cstdio>\n#include \"module_texts.h\"\nint main() {\n";
    // fputs stops at the end of the text, so a NUL is written separately to mark where one text
    // ends and the next begins.
    for (const auto &w : want)
        prog += "  std::fputs(MODULE_TEXT_" + w.first + ", stdout); std::fputc(0, stdout);\n";
    prog += "  std::fputs(MODULE_TEXT_BUILD_DATE, stdout);\n}\n";
    mo::write_bytes(dir + "/print.cpp", prog.data(), prog.size());
    mo::Command cc = mo::run(std::string(MO_HOST_CXX) + " -o " + mo::shell_quote(dir + "/print") + " " +
                             mo::shell_quote(dir + "/print.cpp") + " -I" + mo::shell_quote(dir));
    // A text that broke out of its literal would most likely show up here, so the header is
    // printed along with the compiler's errors.
    ASSERT_EQ(cc.status, 0) << cc.output << "\n" << header;
    mo::Command out = mo::run(mo::shell_quote(dir + "/print"));
    ASSERT_EQ(out.status, 0);

    std::string expect;
    // The separator is built by count, because appending the literal "\0" would add nothing.
    for (const auto &w : want)
        expect += w.second + std::string(1, '\0');
    expect += "2009-02-13 23:31:30 UTC";   // SOURCE_DATE_EPOCH 1234567890, in UTC
    EXPECT_EQ(out.output, expect) << header;
}

TEST(ModuleTexts, BuildUserIsUserAtHost)
{
    std::string dir = mo::scratch_dir(), header;
    mo::Command c = make_texts(dir, "# N\n\nD\n\nAuthor: a\nLicense: l\nWebsite: w\n", &header, "USER=builder");
    ASSERT_EQ(c.status, 0) << c.output;
    // The user must be the one given in the environment. The host differs between machines, so any
    // non-empty run without a quote or a second '@' is accepted.
    EXPECT_TRUE(std::regex_search(header, std::regex("#define MODULE_TEXT_BUILD_USER \"builder@[^\"@]+\""))) << header;
}

TEST(ModuleTexts, MalformedReadmeIsRefused)
{
    const struct {
        const char *readme;
        const char *message;
    } cases[] = {
        {"Demo\n\nText\n", "README.md:1: expected the title line '# Name'"},
        {"# Demo\n", "no description paragraph"},
        {"# Demo\n\nText\n", "the field list has no 'Author:' line"},
        {"# Demo\n\nText\n\nAuthor: a\nLicence: l\nWebsite: w\n", "README.md:6: unknown field 'Licence'"},
        {"# Demo\n\nText\n\nAuthor: a\nAuthor: b\n", "field 'Author' given twice"},
        {"# Demo\n\nText\n\nAuthor: a\nLicense: l\n", "no 'Website:' line"},
        {"# Demo\n\nText\n\nAuthor:\nLicense: l\nWebsite: w\n", "field 'Author' is empty"},
        {"# Demo\n\nText\n\nnot a field\n", "README.md:5: expected a field line"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.readme);
        std::string dir = mo::scratch_dir(), header;
        mo::Command r = make_texts(dir, c.readme, &header);
        // Any failing status will do; the message decides whether it failed for the right reason.
        EXPECT_NE(r.status, 0);
        // CMake wraps its error messages.
        std::string flat = std::regex_replace(r.output, std::regex("\\s+"), " ");
        EXPECT_NE(flat.find(c.message), std::string::npos) << r.output;
    }
}

// ---- no build paths ----------------------------------------------------------

TEST(ModuleFileBytes, HoldNoPathOfTheBuild)
{
    std::vector<uint8_t> b = mo::read_bytes(DEMO_MO_PATH);
    ElfFile f;
    std::string error;
    ASSERT_TRUE(elf_parse(b, DEMO_MO_PATH, &f, &error)) << error;
    std::string all(b.begin(), b.end());
    // A path inside the diff would be hidden by compression, so the inflated text is searched
    // along with the raw file.
    all += mo::gunzip(section_bytes(f, ".module_hgdiff"));
    // The second folder is the one the module was built into.
    for (const std::string &dir : {std::string(SOURCE_DIR), fs::path(DEMO_MO_PATH).parent_path().string()}) {
        // An empty string is found in any text and "/" in nearly any, so a very short folder would
        // make the search meaningless.
        ASSERT_GE(dir.size(), 4u);
        EXPECT_EQ(all.find(dir), std::string::npos) << dir << " leaks into the module file";
    }
}

// Two builds of the module file from the same sources, in build trees at
// different paths, with one SOURCE_DATE_EPOCH: the same bytes, dated by it.
TEST(ModuleFileBytes, TwoBuildsWithOneEpochAreIdentical)
{
    std::string dir = mo::scratch_dir();
    std::vector<std::vector<uint8_t>> built;
    // The tree names differ in length too, so an embedded path would shift the bytes after it as
    // well as change its own.
    for (const char *tree : {"/one", "/another-tree"}) {
        std::string b = dir + tree;
        // The export covers both the configure and the build step, which run in the same shell.
        // Only the output of configuring is discarded.
        mo::Command c =
            mo::run("export SOURCE_DATE_EPOCH=1500000000; " + std::string(MO_CMAKE) + " -S " SOURCE_DIR " -B " +
                    mo::shell_quote(b) + " -G " + mo::shell_quote(MO_CMAKE_GENERATOR) + " >/dev/null && " + MO_CMAKE +
                    " --build " + mo::shell_quote(b) + " --target demo_mo");
        ASSERT_EQ(c.status, 0) << c.output;
        built.push_back(mo::read_bytes(b + "/demo.mo"));
    }
    // Two empty results would compare equal, so the size is checked first.
    ASSERT_GT(built[0].size(), 1000u);
    EXPECT_TRUE(built[0] == built[1]) << "the two builds differ (a module source edited meanwhile?)";

    ElfFile f;
    std::string error, date;
    ASSERT_TRUE(elf_parse(built[0], "demo.mo", &f, &error)) << error;
    std::string texts = section_bytes(f, ".module_strings");
    // The date has 23 characters and the length of 24 takes in the NUL, so the stored text must
    // end right after "UTC".
    EXPECT_NE(texts.find(std::string("2017-07-14 02:40:00 UTC\0", 24)), std::string::npos)
        << "Build date is not SOURCE_DATE_EPOCH 1500000000";
    std::filesystem::remove_all(dir);
}

}   // namespace
