/*
 * Checks how a placeholder request is split, classified and answered for a given firing, and how
 * conditions compare numbers, texts and qualities. The fixture parses one scenario and runs the
 * simulation up to its first two firings, which the resolver tests share. One firing's trigger has
 * an item, a watch list and a buffer and the other's has none of these, so the same request can be
 * tried with and without that context. The condition tests need no scenario and call the
 * comparison and the VARIANT conversion directly.
 */
#include "resolver.h"

#include <gtest/gtest.h>

#include "utf.h"

namespace octhost {
namespace {

constexpr SimTime kStart = 133590000000000000;

// Items are identified by their position in the declarations: A is 0, B is 1, C is 2 and Shift is
// 3. Both triggers are first due at 3 s, and t comes first in the firings as it does in the text,
// so swapping the trigger lines would swap t() and u().
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> errors;
    ASSERT_TRUE(parseScenario(
        "item A id=PLC.A type=i4 sim=ramp start=1 step=1\n"
        "item B id=PLC.B type=r8 sim=const value=2.5\n"
        "item C type=str sim=const value=x\n"
        "variable Shift type=str sim=const value=B\n"
        "group G A B\n"
        "group H fanout=0 B C\n"
        "trigger t every=3s item=A watch=A,C buffer=B {\nSQL\t\tdb\tINSERT\n}\n"
        "trigger u every=3s {\nSQL\t\tdb\tINSERT\n}\n",
        "resolver.scenario", &scenario_, &errors))
        << errors[0];
    Simulation sim(scenario_, kStart);
    // The instants at 0, 1 and 2 s give no firings here; they only build up the samples that the
    // buffer of t needs.
    while (firings_.size() < 2) {
      for (Firing& f : sim.advance()) firings_.push_back(std::move(f));
    }
  }
  const Firing& t() const { return firings_[0]; }  // trigger t at 3 s
  const Firing& u() const { return firings_[1]; }  // trigger u at 3 s

  Scenario scenario_;
  std::vector<Firing> firings_;
};

TEST_F(ResolverTest, SplitsLikeTheAddOn) {
  const PlaceholderParts p = splitPlaceholder("#%-ItemValue%Tank1.Level%extra-%#");
  EXPECT_EQ(p.type, "ItemValue");
  EXPECT_EQ(p.item, "Tank1.Level");
  EXPECT_EQ(p.extra, "extra");
  // Runs of separators and separators at the ends give no pieces.
  const PlaceholderParts q = splitPlaceholder("#%-ItemValue%%-%#");
  EXPECT_EQ(q.type, "ItemValue");
  EXPECT_EQ(q.item, "");
  // Doubled separators before the type and before the item do not shift the pieces: the type is
  // still ItemQuality and the item A.
  EXPECT_EQ(splitPlaceholder("#%-%%ItemQuality%%A%-%#").item, "A");
}

TEST_F(ResolverTest, FamiliesIgnoreLetterCase) {
  for (const char* type : {"ItemValue", "DATAVALUE", "itemtimestampoctmspart", "ItemSubscriptionID",
                           "DataItemID", "VariableQualityString", "VariableTimestampMS"}) {
    EXPECT_EQ(familyOf(type), PlaceholderFamily::Value) << type;
  }
  for (const char* type : {"TAB", "crlf", "Cr", "LF"}) EXPECT_EQ(familyOf(type), PlaceholderFamily::Control);
  // Near misses: a valid name with one letter more, and endings that exist with another prefix but
  // not with this one. The whole name has to match, not just its beginning or end.
  for (const char* type : {"ItemValues", "DataSubscriptionID", "VariableItemID", ""}) {
    EXPECT_EQ(familyOf(type), PlaceholderFamily::Unknown) << type;
  }
}

TEST_F(ResolverTest, ItemsByNameOrIdAtTheFiringsInstant) {
  ASSERT_EQ(t().time, kStart + 3 * kTicksPerSecond);
  // The three requests ask for different things, yet get the same entry: the resolver chooses the
  // item and its sample, and the type does not alter that choice.
  for (const char* request : {"#%-ItemValue%A-%#", "#%-DataValue%PLC.A-%#", "#%-ItemTimestampMS%A%-%#"}) {
    const Answer a = resolvePlaceholder(scenario_, t(), request);
    ASSERT_TRUE(a.resolved) << request;
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].item, 0u);
    EXPECT_EQ(numberOf(a.entries[0].sample->value), 4.0);  // 1 at 0 s ... 4 at 3 s
  }
  const Answer v = resolvePlaceholder(scenario_, t(), "#%-VariableValue%Shift-%#");
  ASSERT_TRUE(v.resolved);
  EXPECT_EQ(v.entries[0].sample->value.text, "B");
}

// G has no fanout option and gets the default, true; H is declared with fanout=0. The entries keep
// the order of the group's members.
TEST_F(ResolverTest, GroupsAnswerWithTheirFanOutFlag) {
  const Answer g = resolvePlaceholder(scenario_, t(), "#%-ItemValue%G-%#");
  ASSERT_TRUE(g.resolved);
  ASSERT_EQ(g.entries.size(), 2u);
  EXPECT_EQ(g.entries[0].item, 0u);
  EXPECT_EQ(g.entries[1].item, 1u);
  EXPECT_TRUE(g.fanOutAll);
  const Answer h = resolvePlaceholder(scenario_, t(), "#%-ItemItemID%H-%#");
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_FALSE(h.fanOutAll);
}

TEST_F(ResolverTest, BufferedItemsAnswerEverySampleOfTheTrigger) {
  // Trigger t buffers B: its samples at 0, 1, 2 and 3 s.
  const Answer b = resolvePlaceholder(scenario_, t(), "#%-ItemValue%B-%#");
  ASSERT_TRUE(b.resolved);
  EXPECT_EQ(b.entries.size(), 4u);
  EXPECT_FALSE(b.fanOutAll);
  // The samples come oldest first, so entry i is the one taken at i seconds.
  for (size_t i = 0; i < b.entries.size(); ++i) {
    EXPECT_EQ(b.entries[i].sample->time, kStart + static_cast<SimTime>(i) * kTicksPerSecond);
  }
  // Trigger u buffers nothing: B is one entry.
  EXPECT_EQ(resolvePlaceholder(scenario_, u(), "#%-ItemValue%B-%#").entries.size(), 1u);
}

TEST_F(ResolverTest, DataAnswersTheDataChangedItems) {
  const Answer d = resolvePlaceholder(scenario_, t(), "#%-ItemValue%@data-%#");
  ASSERT_TRUE(d.resolved);
  ASSERT_EQ(d.entries.size(), 2u);  // watch=A,C
  EXPECT_EQ(d.entries[0].item, 0u);
  EXPECT_EQ(d.entries[1].item, 2u);
  EXPECT_TRUE(d.fanOutAll);
  // Trigger u has neither item nor watch list. The answer is resolved but empty, which differs
  // from a request that could not be resolved.
  const Answer none = resolvePlaceholder(scenario_, u(), "#%-ItemValue%@data-%#");
  EXPECT_TRUE(none.resolved);
  EXPECT_TRUE(none.entries.empty());
}

TEST_F(ResolverTest, ControlTypesAnswerOneEntry) {
  // The piece after the type is no declared item, and the request still resolves: control types do
  // not look it up.
  const Answer tab = resolvePlaceholder(scenario_, t(), "#%-TAB%x-%#");
  ASSERT_TRUE(tab.resolved);
  ASSERT_EQ(tab.entries.size(), 1u);
  EXPECT_EQ(tab.entries[0].item, 0u);  // the trigger's item
  const Answer lf = resolvePlaceholder(scenario_, u(), "#%-LF%y-%#");
  ASSERT_TRUE(lf.resolved);
  ASSERT_EQ(lf.entries.size(), 1u);
  EXPECT_FALSE(lf.entries[0].item);  // an empty entry: u has no item
}

TEST_F(ResolverTest, UnresolvableRequests) {
  EXPECT_FALSE(resolvePlaceholder(scenario_, t(), "#%-ItemValue%Nobody-%#").resolved);
  EXPECT_FALSE(resolvePlaceholder(scenario_, t(), "#%-ItemColour%A-%#").resolved);
  // The request names no item and u has none of its own to take its place; the reason has to say
  // so.
  const Answer noItem = resolvePlaceholder(scenario_, u(), "#%-ItemValue%%-%#");
  EXPECT_FALSE(noItem.resolved);
  EXPECT_NE(noItem.reason.find("no item"), std::string::npos);
}

// A condition holding a number compares numerically, and one without it compares the operand as
// text. The same declaration is altered step by step, so the order of the lines matters: the
// number 85 stays in force until it is reset.
TEST(Conditions, Comparisons) {
  ConditionDecl c;
  c.op = CompareOp::Greater;
  c.operand = "85";
  c.number = 85;
  EXPECT_TRUE(compareCondition(c, SimValue::ofNumber(85.01), 0xC0));
  EXPECT_FALSE(compareCondition(c, SimValue::ofNumber(85), 0xC0));
  c.op = CompareOp::GreaterEqual;
  EXPECT_TRUE(compareCondition(c, SimValue::ofNumber(85), 0xC0));
  c.op = CompareOp::Less;
  // As numbers 9 < 85 is true; as texts "9" would sort after "85".
  EXPECT_TRUE(compareCondition(c, SimValue::ofText("9"), 0xC0));  // numeric, not text order
  c.op = CompareOp::Equal;
  c.operand = "RUNNING";
  c.number.reset();
  EXPECT_TRUE(compareCondition(c, SimValue::ofText("RUNNING"), 0xC0));
  EXPECT_FALSE(compareCondition(c, SimValue::ofText("running"), 0xC0));
  c.op = CompareOp::NotEqual;
  EXPECT_TRUE(compareCondition(c, SimValue::ofText("STOPPED"), 0xC0));
  // With onQuality set, the sample's quality is compared and its value plays no part: the value is
  // 1 in both checks and only the quality differs.
  ConditionDecl q;
  q.onQuality = true;
  q.op = CompareOp::NotEqual;
  q.number = 0xC0;
  EXPECT_FALSE(compareCondition(q, SimValue::ofNumber(1), 0xC0));
  EXPECT_TRUE(compareCondition(q, SimValue::ofNumber(1), 0x18));
  // The operand is the word "true", but the number 1 is what the numeric sample is compared with.
  ConditionDecl b;
  b.op = CompareOp::Equal;
  b.operand = "true";
  b.number = 1;
  EXPECT_TRUE(compareCondition(b, SimValue::ofNumber(1), 0xC0));
}

// One VARIANT is reused by overwriting its type. That is sound for the first three, which own no
// memory; the BSTR at the end does, and needs VariantClear.
TEST(Conditions, VariantValues) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  EXPECT_EQ(numberOf(simValueOfVariant(&v)), 1.0);
  v.vt = VT_UI2;
  // The largest unsigned 16-bit value; read as signed it would come out as -1.
  v.uiVal = 65535;
  EXPECT_EQ(numberOf(simValueOfVariant(&v)), 65535.0);
  v.vt = VT_CY;
  // VT_CY holds an integer scaled by 10000, so 25000 means 2.5.
  v.cyVal.int64 = 25000;
  EXPECT_EQ(numberOf(simValueOfVariant(&v)), 2.5);
  const OctString text = toUtf16("RUNNING");
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text.c_str());
  EXPECT_EQ(simValueOfVariant(&v).text, "RUNNING");
  VariantClear(&v);
}

}  // namespace
}  // namespace octhost
