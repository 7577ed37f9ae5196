// SPDX-License-Identifier: MIT
#include <string>

#include <gtest/gtest.h>

#include "catalogue.hpp"
#include "man_section.hpp"

// The catalogue's check is only as good as its matching: a pattern that matched too much would
// let any line through.

namespace {

// A match has to span the whole text, so a missing leading space or an extra trailing one fails.
// The rows sit on the edges of each hole: lowercase hex for a thread, 65535 against 65536 for a
// port, one decimal for seconds, and a text that may be empty. An address may itself hold colons,
// so "::1:3001" has to split at its last colon, into "::1" and 3001. In the final row " b " occurs
// twice, and the pattern must match although the literal between its holes has two possible
// places.
TEST(log_catalogue, patterns_match_what_their_holes_allow_and_nothing_else) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"ThreadId : <thread>", "ThreadId : 7f0a119346c0", true},
      {"ThreadId : <thread>", "ThreadId : {Not-any-thread}", true},
      {"ThreadId : <thread>", "ThreadId : 7F0A", false},
      {"ThreadId : <thread>", "ThreadId : ", false},
      {"ThreadId : <thread>", "ThreadId :  7f0a", false},
      {"Port : <port>", "Port : 65535", true},
      {"Port : <port>", "Port : 65536", false},
      {"Port : <port>", "Port : 1x", false},
      {" [<ip> : <port>]", " [127.0.0.1 : 51970]", true},
      {" [<ip> : <port>]", "[127.0.0.1 : 51970]", false},
      {"closed! [<ip>:<port>]", "closed! [::1:3001]", true},
      {"closed! [<ip>:<port>]", "closed! [fe80::1%lo:3001]", true},
      {"closed! [<ip>:<port>]", "closed! [127.0.0.1:3001] ", false},
      {"closed! [<ip>:<port>]", "closed! [127.0.0.1 3001]", false},
      {"(<n> bytes in <seconds> s)", "(120 bytes in 20.4 s)", true},
      {"(<n> bytes in <seconds> s)", "(120 bytes in 20 s)", false},
      {"(<n> bytes in <seconds> s)", "(120 bytes in 20.45 s)", false},
      {"recv error: <text>", "recv error: ", true},
      {"recv error: <text>", "recv error: Connection reset by peer", true},
      {"recv error: <text>", "recv error:", false},
      {"FIN Request ", "FIN Request", false},
      {"FIN Request ", "FIN Request ", true},
      {"a <text> b <text> c", "a x b y b z c", true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(message_pattern(c.pattern).matches(c.text), c.matches)
        << "\"" << c.pattern << "\" against \"" << c.text << "\"";
  }
}

TEST(log_catalogue, a_pattern_with_an_unknown_hole_or_two_holes_side_by_side_is_refused) {
  // In order: a name that is no known hole, a hole that is never closed, and two holes with no
  // literal text between them to show where the first ends.
  for (const char* pattern : {"Port : <number>", "Port : <port", "<ip><port>"}) {
    EXPECT_THROW(message_pattern{pattern}, std::invalid_argument) << pattern;
  }
}

TEST(log_catalogue, log_lines_split_into_their_fields_and_other_lines_do_not) {
  // One space after the number's colon belongs to the separator; the second is part of the
  // message, so " called" keeps it.
  const auto line = split_log_line("[ERR] : common/messagequeue.hpp: pop(): 61:  called");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->tag, "[ERR]");
  EXPECT_EQ(line->file, "common/messagequeue.hpp");
  EXPECT_EQ(line->function, "pop");
  EXPECT_EQ(line->number, "61");
  EXPECT_EQ(line->message, " called");
  // With no tag the line starts at " : ". The fields are taken from the left, so a later "(): "
  // stays in the message instead of moving the function's end.
  const auto untagged = split_log_line(" : server.cpp: ~server(): 9: text: with (): colons");
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->function, "~server");
  EXPECT_EQ(untagged->message, "text: with (): colons");
  // Each of these breaks one thing: no " : " after the tag, no "()" after the function, a number
  // with a letter in it, an unknown tag, and a line without the layout at all.
  for (const char* other : {"[ERR] server.cpp: pop(): 61: x", "[ERR] : server.cpp: pop: 61: x",
                            "[ERR] : server.cpp: pop(): 6a: x", "[BUG] : server.cpp: pop(): 6: x",
                            "tcp_server: cannot run the server: bind"}) {
    EXPECT_FALSE(split_log_line(other)) << other;
  }
}

const char* const two_entries = R"(section: LOG
example: [INF] : handler.cpp: GetSession(): 1:  Exception map::at

group: Lookups

message: " Exception <text>"
stream: stdout
tag: [INF]
file: handler.cpp
function: GetSession
kind: fault
when: Looking up failed.
reach: never
why: No memory.

message: " Exception map::at"
stream: stdout
tag: [INF]
file: handler.cpp
function: GetSession
kind: depends
depends: Routine at a stop.
when: The session has gone.
reach: chance
why: A race.
)";

TEST(log_catalogue, a_line_goes_to_the_entry_with_the_most_literal_text_of_its_function) {
  const log_catalogue catalogue = log_catalogue::parse(two_entries, "test");
  // The example fits both entries. " Exception map::at" has 18 literal characters against 11 in "
  // Exception <text>", so the second entry wins even though it comes later in the catalogue.
  const log_entry* specific = catalogue.match_output(catalogue.example());
  ASSERT_TRUE(specific);
  EXPECT_EQ(specific->message_text, " Exception map::at");
  const log_entry* general =
      catalogue.match_output("[INF] : handler.cpp: GetSession(): 1:  Exception bad_alloc");
  ASSERT_TRUE(general);
  EXPECT_EQ(general->message_text, " Exception <text>");
  // The general pattern would take this message, so each refusal comes from one other field: the
  // tag, then the function, then the file. The last call fails because both entries are for
  // stdout.
  EXPECT_FALSE(catalogue.match_output("[ERR] : handler.cpp: GetSession(): 1:  Exception x"));
  EXPECT_FALSE(catalogue.match_output("[INF] : handler.cpp: AddSession(): 1:  Exception x"));
  EXPECT_FALSE(catalogue.match_output("[INF] : server.cpp: GetSession(): 1:  Exception x"));
  EXPECT_FALSE(catalogue.match_error(" Exception x"));
}

TEST(log_catalogue, a_faulty_catalogue_is_refused_with_the_line_that_is_wrong) {
  const std::string text = two_entries;
  const struct {
    const char* change;
    std::string catalogue;
    const char* said;
  } cases[] = {
      {"an unknown hole", std::string(text).replace(text.find("<text>"), 6, "<what>"), "test:6: "},
      {"no when", std::string(text).replace(text.find("when: Looking up failed.\n"), 25, ""),
       "test:6: the entry needs \"when\""},
      {"no why", std::string(text).replace(text.find("why: No memory.\n"), 16, ""),
       "test:6: the entry needs \"why\""},
      {"a kind unknown", std::string(text).replace(text.find("kind: fault"), 11, "kind: bad"),
       "test:6: the kind is"},
      {"a file for standard error",
       std::string(text).replace(text.find("stream: stdout"), 14, "stream: stderr"),
       "test:6: no \"tag\""},
      {"a line twice", std::string(text).replace(text.find("map::at\"\n"), 7, "<text>"),
       "the same line as"},
      {"an unknown field", text + "colour: red\n", "test:26: no field \"colour\""},
      {"a value continued after an empty line", text + "\n continued\n",
       "test:27: a continued value with no field before it"},
      {"a line of no field", text + "\nno colon\n", "test:27: "},
  };
  for (auto const& c : cases) {
    try {
      log_catalogue::parse(c.catalogue, "test");
      // Reached only when the parse accepted the faulty text, since a refusal jumps to the
      // handler.
      ADD_FAILURE() << c.change << ": taken";
    } catch (catalogue_error const& e) {
      // The expected text is searched for within the message, so a row may give just the position
      // or just a part of the wording.
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos)
          << c.change << ": " << e.what();
    }
  }
}

TEST(log_catalogue, comments_may_stand_within_an_entry_and_entries_keep_their_lines) {
  std::string text = two_entries;
  // One more line ahead of the second entry moves its start from 16 to 17, the position expected
  // below.
  text.insert(text.find("when: Looking up failed.\n"), "# a comment\n");
  const std::string gone = "The session has gone.";
  // The comment lands between a value and its continuation line. The value must carry on past it,
  // joined by a newline and without the continuation's leading space.
  text.insert(text.find(gone) + gone.size(), "\n# another\n the next line");
  const log_catalogue catalogue = log_catalogue::parse(text, "test");
  ASSERT_EQ(catalogue.entries().size(), 2u);
  EXPECT_EQ(catalogue.entries()[0].when, "Looking up failed.");
  EXPECT_EQ(catalogue.entries()[1].at, 17u);
  EXPECT_EQ(catalogue.entries()[1].when, "The session has gone.\nthe next line");
}

TEST(log_catalogue, the_section_goes_between_its_markers_and_only_there) {
  // Text on both sides of the markers shows that only what lies between them is replaced, and that
  // the markers themselves stay for the next rewrite.
  const std::string page = std::string(".TH X 8\n.SH NAME\nx\n") + log_section_begin +
                           "\n.SH LOG\nold\n" + log_section_end + "\n.SH SIGNALS\n";
  const auto written = with_section(page, ".SH LOG\nnew\n");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, std::string(".TH X 8\n.SH NAME\nx\n") + log_section_begin +
                          "\n.SH LOG\nnew\n" + log_section_end + "\n.SH SIGNALS\n");
  EXPECT_EQ(section_in(*written), ".SH LOG\nnew\n");
  EXPECT_FALSE(section_in(".SH LOG\nold\n"));
  // The page already has a complete pair, so a second begin marker makes the section's place
  // ambiguous and nothing is returned.
  EXPECT_FALSE(section_in(page + log_section_begin + "\n"));
  // Both markers are present here but in the wrong order, which must be refused too.
  EXPECT_FALSE(with_section(std::string(log_section_end) + "\n" + log_section_begin + "\n", ""));
}

}  // namespace
