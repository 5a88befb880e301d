/*
 * Feeds scenario texts to the parser and checks the declarations it builds and the messages it
 * gives for faulty input. Most texts go in through a small helper that fixes the folder for
 * relative files, while the plant example is loaded from disk; both fill a Scenario and a list of
 * errors. The tests of valid input cover names, defaults, references and trigger texts, and a
 * table pairs each faulty text with part of its message. The last test leaves the parser aside and
 * checks the expansion of references alone.
 */
#include "scenario.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace octhost {
namespace {

// Parses text as a scenario in OCTHOST_TEST_DATA (for relative files).
bool parse(const std::string& text, Scenario* s, std::vector<std::string>* errors) {
  // The path only lends its folder and its name, as the text itself is passed in. The name matters
  // too: without a task name in the text, the task is called "test" after it.
  return parseScenario(text, std::string(OCTHOST_TEST_DATA) + "/test.scenario", s, errors);
}

// Puts all errors in one string, so that a check can look for a message wherever it stands in the
// list.
std::string joined(const std::vector<std::string>& errors) {
  std::string all;
  for (const auto& e : errors) all += e + "\n";
  return all;
}

// A valid trigger for texts that are about something else. It needs an item A in the text and
// trigger.cfg in the test data folder.
constexpr const char* kTrigger = "trigger t on=change item=A config=trigger.cfg\n";

TEST(Scenario, ThePlantExample) {
  Scenario s;
  std::vector<std::string> errors;
  ASSERT_TRUE(loadScenario(std::string(OCTHOST_EXAMPLES) + "/plant/plant.scenario", &s, &errors))
      << joined(errors);
  EXPECT_EQ(s.taskName, "plant");
  EXPECT_EQ(s.items.size(), 15u);
  EXPECT_EQ(s.groups.size(), 2u);
  EXPECT_EQ(s.conditions.size(), 4u);
  EXPECT_EQ(s.triggers.size(), 9u);
  ASSERT_TRUE(s.start);
  EXPECT_EQ(formatSimTime(*s.start), "2024-05-01 06:00:00.000");
  const auto level = s.findItem("Tank1.Level");
  ASSERT_TRUE(level);
  // An item can be looked up by name or by id, and both lead to the same index.
  EXPECT_EQ(s.findItem("PLC1.DB10.Tank1.Level"), level);
  EXPECT_EQ(s.items[*level].type, ValueType::R8);
  EXPECT_EQ(s.items[*level].decimals, 2);
  EXPECT_EQ(s.items[*s.findItem("Tank2.Level")].glitch.quality, 0x18);
  const auto shift = s.findItem("Shift");
  ASSERT_TRUE(shift);
  EXPECT_TRUE(s.items[*shift].variable);
  // A variable has an id but no name, and is found by that id.
  EXPECT_TRUE(s.items[*shift].name.empty());
  // Trigger texts: indentation removed, TABs and placeholders kept.
  const TriggerDecl& levels = s.triggers[0];
  EXPECT_EQ(levels.name, "tank_levels");
  EXPECT_EQ(levels.mode, TriggerMode::Period);
  EXPECT_EQ(levels.every, 10 * kTicksPerSecond);
  // The search string starts at the line break, so it proves both the CRLF ending and that no
  // indentation is left before SQL.
  EXPECT_NE(levels.configText.find("\r\nSQL\t\tplant\tINSERT INTO tank_level"), std::string::npos);
  EXPECT_NE(levels.configText.find("#%-ItemValue%Tanks-%#"), std::string::npos);
  // Keys are numbered in order; the watch list defaults to the item.
  for (size_t t = 0; t < s.triggers.size(); ++t) EXPECT_EQ(s.triggers[t].key, t + 1);
  const TriggerDecl& temps = s.triggers.back();
  EXPECT_EQ(temps.watch.size(), 3u);  // the group's members
  // This trigger watches a group and names no single item, so its item stays unset.
  EXPECT_FALSE(temps.item);
  EXPECT_EQ(s.triggers[5].buffer.size(), 2u);
  EXPECT_EQ(s.items[*s.findItem("Line.Product")].signal.rows.size(), 10u);
  // The comma is part of the value, so the CSV reader must not split the field there.
  EXPECT_EQ(s.items[*s.findItem("Line.Product")].signal.rows[4].value, "Multivitamin, 0.5 l");
  EXPECT_EQ(s.items[*s.findItem("Line.Product")].signal.rows[3].quality, 0x40);
}

// The trigger names a group, and the group names items, that are declared only further down.
// References can therefore be resolved only after the whole text has been read.
TEST(Scenario, ForwardReferencesAndDefaults) {
  Scenario s;
  std::vector<std::string> errors;
  ASSERT_TRUE(parse("trigger t on=change watch=G {\nSQL\t\tdb\tINSERT\n}\n"
                    "group G A B fanout=0\n"
                    "item A sim=const value=1\n"
                    "item B id=PLC.B type=str value=\"two words\" update=250ms\n",
                    &s, &errors))
      << joined(errors);
  EXPECT_EQ(s.taskName, "test");  // the file's name
  ASSERT_EQ(s.triggers[0].watch.size(), 2u);
  EXPECT_FALSE(s.groups[0].fanOutAll);
  const ItemDecl& b = s.items[1];
  EXPECT_EQ(b.name, "B");
  EXPECT_EQ(b.id, "PLC.B");
  // B gives a value but no sim=, which makes it a constant.
  EXPECT_EQ(b.signal.kind, SignalKind::Const);
  EXPECT_EQ(b.signal.value, "two words");
  EXPECT_EQ(b.update, 250 * kTicksPerMillisecond);
  EXPECT_EQ(s.items[0].id, "A");  // the id defaults to the name
  EXPECT_EQ(s.triggers[0].configText, "SQL\t\tdb\tINSERT\r\n");
}

TEST(Scenario, ErrorsNameTheirLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A message that begins with a line number also pins down where the error is reported; the
  // others check the wording only.
  const Case cases[] = {
      {"item A sim=const value=1 colour=red\n", ":1: unknown option \"colour\""},
      {"item A type=r8\n", ":1: no sim="},
      {"item A sim=const value=1\nitem A sim=const value=2\n", ":2: \"A\" is declared twice"},
      {"item A%B sim=const value=1\n", "cannot contain \"%\""},
      {"item A sim=sine period=0s\n", "period=0s: not a positive duration"},
      {"item A sim=ramp step=fast\n", "step=fast: not a number"},
      {"item A sim=const value=1 glitch=bad/5s/10s\n", "glitch=bad/5s/10s"},
      {"item A sim=csv file=missing.csv\n", "cannot read"},
      {"item A sim=const value=1\ngroup G A Z\n", ":2: no item or variable \"Z\""},
      {"item A sim=const value=1\ncondition C A >> 5\n", "is not one of"},
      {"item A sim=const value=1\ntrigger t on=change item=A\n", "no configuration text"},
      {"item A sim=const value=1\ntrigger t every=5s on=change item=A config=x\n", "either on=change or every="},
      {"item A sim=const value=1\ntrigger t on=change item=A {\nSQL\n", "is not closed"},
      {"item A sim=const value=1\ntrigger t key=7 on=change item=A {\n}\ntrigger u key=7 on=change item=A {\n}\n",
       "key 7 is taken by t"},
      {"item A sim=const value=1\nitem B sim=const value=\"unclosed\n", ":2: a double quote is not closed"},
      {"frobnicate now\n", "unknown statement \"frobnicate\""},
      {"item A sim=const value=1\n", "the scenario has no trigger"},
  };
  for (const Case& c : cases) {
    Scenario s;
    std::vector<std::string> errors;
    // A case without a trigger gets kTrigger, so that the missing trigger is not what makes it
    // fail. It is added at the end to leave line numbers alone: an error expected at ":1:" stays
    // there. The case about the missing trigger itself is left as it is.
    EXPECT_FALSE(parse(std::string(c.text) + (std::string(c.text).find("trigger") == std::string::npos &&
                                                      std::string(c.message) != "the scenario has no trigger"
                                                  ? kTrigger
                                                  : ""),
                       &s, &errors))
        << c.text;
    // Looks for the message among all errors, since a faulty text may cause more than one. In the
    // "frobnicate" case, for example, the added trigger also refers to an item A that is not
    // declared.
    EXPECT_NE(joined(errors).find(c.message), std::string::npos)
        << "for: " << c.text << "got: " << joined(errors);
  }
}

TEST(Scenario, ContinuationLinesAndComments) {
  Scenario s;
  std::vector<std::string> errors;
  ASSERT_TRUE(parse("# a comment\n"
                    "item A type=i4 \\\n"
                    "     sim=ramp start=5 step=2   # the counter\n"
                    "trigger t on=change item=A config=trigger.cfg\n",
                    &s, &errors))
      << joined(errors);
  EXPECT_EQ(s.items[0].signal.kind, SignalKind::Ramp);
  EXPECT_EQ(s.items[0].signal.start, 5);
  EXPECT_EQ(s.items[0].signal.step, 2);
  // Text from a config file keeps its bare line feed, whereas a block written in the scenario gets
  // CRLF.
  EXPECT_EQ(s.triggers[0].configText, "SQL\t\tdb\tINSERT INTO t VALUES (#%-ItemValue-%#)\n");
}

TEST(Scenario, RunLine) {
  Scenario s;
  std::vector<std::string> errors;
  ASSERT_TRUE(parse("run firings=10 duration=1m speed=max rate=50 threads=3 linger=5s\n"
                    "item A sim=const value=1\n" + std::string(kTrigger),
                    &s, &errors))
      << joined(errors);
  EXPECT_EQ(s.run.firings, 10u);
  EXPECT_EQ(s.run.duration, 60 * kTicksPerSecond);
  // speed=max is stored as 0, so code using the speed must treat 0 as no limit and not divide by
  // it.
  EXPECT_EQ(s.run.speed, 0.0);
  EXPECT_EQ(s.run.rate, 50.0);
  EXPECT_EQ(s.run.threads, 3);
  EXPECT_EQ(s.run.linger, 5 * kTicksPerSecond);
}

TEST(Scenario, ReferencesExpand) {
  std::vector<std::string> errors;
#ifdef _WIN32
  _putenv_s("OCTHOST_TEST_PORT", "3307");
#else
  // The last argument makes setenv replace a value that is already set, so the result does not
  // depend on the caller's environment.
  setenv("OCTHOST_TEST_PORT", "3307", 1);
#endif
  // Four forms in one text: NAME comes from the list passed in, the port from the environment, a
  // doubled $ leaves a literal ${KEPT}, and a $ without a brace stays as it is.
  EXPECT_EQ(expandReferences("DB\t${NAME}\t127.0.0.1:${OCTHOST_TEST_PORT}\t$${KEPT} $1", {{"NAME", "plant"}},
                             "x.cfg", &errors),
            "DB\tplant\t127.0.0.1:3307\t${KEPT} $1");
  EXPECT_TRUE(errors.empty());
  // An undefined reference stays in the text unchanged and is reported. The list was empty up to
  // here, so exactly one error must follow.
  EXPECT_EQ(expandReferences("a ${OCTHOST_UNDEFINED_NAME} b", {}, "x.cfg", &errors),
            "a ${OCTHOST_UNDEFINED_NAME} b");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("x.cfg: ${OCTHOST_UNDEFINED_NAME} is not defined"), std::string::npos);
}

}  // namespace
}  // namespace octhost
