/*
 * Exercises trigger actions, which turn a configured statement with marked placeholders into a
 * finished text, and the trigger items that own such actions. The usual order is to set the
 * statement, mark placeholders as valid, collect them, replace each one with a value and finally
 * restore the statement; the firing test runs the whole chain. Replacement changes only the
 * working statement, while the configured text stays as the reference. The item tests follow
 * reference counts and back pointers from attaching an action until the item is destroyed.
 */
#include "actions/config_trigger_action.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/config_db_trigger_action.h"
#include "actions/config_trigger_item.h"
#include "actions/placeholder.h"
#include "port/text.h"
#include "toolkit/kel_cmn_testing.h"

namespace octdb {
namespace {

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which is why nothing here deletes it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ToolkitEnvironment);

constexpr uint32_t kEnglish = 1033;

// Comparing as UTF-8 lets the expectations be plain literals and keeps both sides readable in a
// failure message.
std::string u8(WStringView text) { return port::toUtf8(text); }

// Copies the list into a vector so that a single EXPECT_EQ checks count, order and text together.
std::vector<std::string> listed(const ConfigTriggerAction& action) {
  std::vector<std::string> texts;
  const KelCmnStringList& list = action.getPlaceholders();
  for (size_t i = 0; i < list.count(); ++i) texts.push_back(u8(list.at(i)));
  return texts;
}

VARIANT bstr(const Char* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

// VARIANT_TRUE is -1, not 1, which is why the base replacement test expects "-1" for true.
VARIANT boolean(bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// Builds a one-dimensional array with lower bound 0, so {1, 2} occupies the indexes 0 and 1.
VARIANT i2Array(std::initializer_list<int16_t> values) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_I2;
  v.parray = SafeArrayCreateVector(VT_I2, 0,
                                   static_cast<uint32_t>(values.size()));
  octdb::ArrayIndex index = 0;
  for (int16_t value : values) {
    // The call copies the element out of the address it gets, so pointing at the loop variable is
    // enough.
    SafeArrayPutElement(v.parray, &index, &value);
    ++index;
  }
  return v;
}

// A database action holding statement as its configured and working text,
// with its placeholders collected.
KelCmnRef<ConfigDbTriggerAction> makeAction(const Char* statement) {
  KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction);
  action->setStatement(statement);
  action->setConfiguredStatement(statement);
  // The flag has to be set before collecting: a new action starts with 0, and collectPlaceholders
  // then returns 0 and leaves the list alone.
  action->setPlaceholdersValid(1);
  action->collectPlaceholders();
  return action;
}

// ---------------------------------------------------------------------------
// ConfigTriggerAction

TEST(ConfigTriggerActionTest, ConstructedState) {
  KelCmnRef<ConfigTriggerAction> plain(new ConfigTriggerAction(7));
  KelCmnRef<ConfigDbTriggerAction> database(new ConfigDbTriggerAction);
  // Base class pointers let the plain and the database action pass through the same checks. They
  // are borrowed; the two references above keep the objects alive.
  const ConfigTriggerAction* actions[] = {plain.get(), database.get()};
  for (const ConfigTriggerAction* action : actions) {
    EXPECT_EQ(action->refCount(), 1);
    EXPECT_EQ(action->objectType(), kObjectTypeOther);
    EXPECT_EQ(action->getPlaceholders().count(), 0u);
    EXPECT_EQ(action->getPlaceholders().hasLock(), 0);
    EXPECT_EQ(u8(action->getConditionName()), "");
    EXPECT_EQ(u8(action->getTaskId()), "");
    EXPECT_EQ(u8(action->getStatement()), "");
    EXPECT_EQ(u8(action->getConfiguredStatement()), "");
    EXPECT_EQ(u8(action->getSavedStatement()), "");
    EXPECT_EQ(action->getTriggerItem(), nullptr);
    EXPECT_EQ(action->getPlaceholdersValid(), 0);
    EXPECT_EQ(action->getConditionResult(), 0);
    EXPECT_EQ(action->getEnabled(), 1);
  }
  // The plain action reports the kind given to its constructor. The database action takes no
  // argument and reports 4, the bit that the item tests expect in the combined kinds.
  EXPECT_EQ(plain->getActionKind(), 7u);
  EXPECT_EQ(database->getActionKind(), 4u);
  EXPECT_EQ(database->getReplaceBool(), 0);
  EXPECT_EQ(database->getSemicolonSeparator(), 0);
}

// Runs five text fields through the same steps: a text is copied, null leaves it as it was and an
// empty string clears it. ConfigTriggerItem::setItemName differs, since null empties the name
// there.
TEST(ConfigTriggerActionTest, TextSettersCopyAndIgnoreNull) {
  using Getter = const Char* (ConfigTriggerAction::*)() const;
  using Setter = void (ConfigTriggerAction::*)(const Char*);
  // Pairs a getter with its setter. The name also goes into the stored text, so each field gets a
  // different value and a setter that wrote to another field would fail the comparison.
  struct Field {
    const char* name;
    Getter get;
    Setter set;
  };
  const Field fields[] = {
      {"conditionName", &ConfigTriggerAction::getConditionName,
       &ConfigTriggerAction::setConditionName},
      {"taskId", &ConfigTriggerAction::getTaskId,
       &ConfigTriggerAction::setTaskId},
      {"statement", &ConfigTriggerAction::getStatement,
       &ConfigTriggerAction::setStatement},
      {"configuredStatement", &ConfigTriggerAction::getConfiguredStatement,
       &ConfigTriggerAction::setConfiguredStatement},
      {"savedStatement", &ConfigTriggerAction::getSavedStatement,
       &ConfigTriggerAction::setSavedStatement},
  };
  KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction);
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    WString source(OCT_T("text of "));
    source.append(port::fromUtf8(f.name));
    (action.get()->*f.set)(source.c_str());
    source[0] = 'X';  // the field holds a copy
    EXPECT_EQ(u8((action.get()->*f.get)()), std::string("text of ") + f.name);
    (action.get()->*f.set)(nullptr);
    EXPECT_EQ(u8((action.get()->*f.get)()), std::string("text of ") + f.name);
    (action.get()->*f.set)(OCT_T(""));
    EXPECT_EQ(u8((action.get()->*f.get)()), "");
  }
}

TEST(ConfigTriggerActionTest, CollectPlaceholders) {
  struct Case {
    const Char* statement;
    // In this table 1 goes with a filled list and 0 with an empty one. That does not hold in
    // general: a missing end marker gives 0 although complete placeholders were collected before
    // it.
    int result;
    std::vector<std::string> placeholders;
  };
  const Case cases[] = {
      {OCT_T("INSERT INTO t VALUES (1)"), 0, {}},
      {OCT_T(""), 0, {}},
      {OCT_T("VALUES ('#%-ItemValue-%#')"), 1, {"#%-ItemValue-%#"}},
      // One entry however often the text stands there.
      {OCT_T("#%-ItemValue-%#, #%-ItemValue-%#, #%-ItemValue-%#"),
       1,
       {"#%-ItemValue-%#"}},
      // Order of first occurrence; exact comparison.
      {OCT_T("(#%-ItemQuality%B-%#, #%-ItemValue%A-%#, #%-ItemQuality%B-%#, "
             "#%-itemvalue%A-%#)"),
       1,
       {"#%-ItemQuality%B-%#", "#%-ItemValue%A-%#", "#%-itemvalue%A-%#"}},
      // Adjacent placeholders; the first end marker closes.
      {OCT_T("#%-A-%##%-B-%#-%#"), 1, {"#%-A-%#", "#%-B-%#"}},
      // An end marker alone is plain text.
      {OCT_T("-%# x #%-ItemValue-%#"), 1, {"#%-ItemValue-%#"}},
  };
  // Only the working statement is set, because collecting does not need the configured text.
  for (const Case& c : cases) {
    SCOPED_TRACE(u8(c.statement));
    KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction);
    action->setStatement(c.statement);
    action->setPlaceholdersValid(1);
    EXPECT_EQ(action->collectPlaceholders(), c.result);
    EXPECT_EQ(listed(*action), c.placeholders);
  }
}

// Each collection replaces the previous list: A disappears once the statement names only B, and
// the list is empty once no placeholder is left. The configured text still holds both, which shows
// that the working statement is the one being read.
TEST(ConfigTriggerActionTest, CollectRebuildsFromTheWorkingStatement) {
  KelCmnRef<ConfigDbTriggerAction> action(
      makeAction(OCT_T("(#%-ItemValue%A-%#, #%-ItemValue%B-%#)")));
  ASSERT_EQ(listed(*action).size(), 2u);
  action->setStatement(OCT_T("(1, #%-ItemValue%B-%#)"));
  EXPECT_EQ(action->collectPlaceholders(), 1);
  EXPECT_EQ(listed(*action), std::vector<std::string>{"#%-ItemValue%B-%#"});
  action->setStatement(OCT_T("(1, 2)"));
  EXPECT_EQ(action->collectPlaceholders(), 0);
  EXPECT_TRUE(listed(*action).empty());
}

// With the flag at 0 the call returns 0 and keeps the old list, so A stays although the statement
// now names B and C. A result of 0 therefore does not mean that the list is empty.
TEST(ConfigTriggerActionTest, CollectDoesNothingWhilePlaceholdersAreInvalid) {
  KelCmnRef<ConfigDbTriggerAction> action(
      makeAction(OCT_T("(#%-ItemValue%A-%#)")));
  action->setPlaceholdersValid(0);
  action->setStatement(OCT_T("(#%-ItemValue%B-%#, #%-ItemValue%C-%#)"));
  EXPECT_EQ(action->collectPlaceholders(), 0);
  EXPECT_EQ(listed(*action), std::vector<std::string>{"#%-ItemValue%A-%#"});
}

// The third placeholder is opened but never closed. The result is 0 and one line is traced, yet
// the two complete placeholders before it remain in the list.
TEST(ConfigTriggerActionTest, MissingEndMarkerIsReported) {
  KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction);
  action->setStatement(
      OCT_T("(#%-ItemValue%A-%#, #%-ItemQuality%A-%#, #%-ItemValue%B)"));
  action->setPlaceholdersValid(1);
  testutil::DebugCapture capture;
  EXPECT_EQ(action->collectPlaceholders(), 0);
  EXPECT_EQ(listed(*action),
            (std::vector<std::string>{"#%-ItemValue%A-%#",
                                      "#%-ItemQuality%A-%#"}));
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that does not scan the whole line.
  EXPECT_EQ(lines[0].rfind("E     ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(u8(action->getTraceId())), std::string::npos);
  EXPECT_NE(lines[0].find("ConfigTriggerAction: There are no marked "
                          "placeholder end character sets !"),
            std::string::npos);
}

// New entries go behind those the target already holds: one existing text and two placeholders
// make three.
TEST(ConfigTriggerActionTest, CopyPlaceholdersAppendsCopies) {
  KelCmnRef<ConfigDbTriggerAction> action(
      makeAction(OCT_T("(#%-ItemValue%A-%#, #%-ItemValue%B-%#)")));
  KelCmnStringList list;
  list.append(KelCmnString(OCT_T("already there")));
  action->copyPlaceholders(&list);
  ASSERT_EQ(list.count(), 3u);
  EXPECT_EQ(u8(list.at(0)), "already there");
  EXPECT_EQ(u8(list.at(1)), "#%-ItemValue%A-%#");
  EXPECT_EQ(u8(list.at(2)), "#%-ItemValue%B-%#");
  // The copies do not change with the action's list.
  action->setStatement(OCT_T("none"));
  action->collectPlaceholders();
  EXPECT_EQ(u8(list.at(1)), "#%-ItemValue%A-%#");

  KelCmnStringList untouched;
  // The action's list is empty by now because its statement became "none", so nothing is added.
  // The null target below must simply be tolerated.
  action->copyPlaceholders(&untouched);
  EXPECT_EQ(untouched.count(), 0u);
  action->copyPlaceholders(nullptr);
}

// The working text stands for a statement after substitution. Restoring brings the placeholder
// back, empties the saved text and leaves the configured text unchanged.
TEST(ConfigTriggerActionTest, RestoreStatement) {
  KelCmnRef<ConfigDbTriggerAction> action(
      makeAction(OCT_T("VALUES (#%-ItemQuality-%#)")));
  action->setStatement(OCT_T("VALUES (192)"));
  action->setSavedStatement(OCT_T("VALUES (#%-ItemQuality-%#)"));
  action->restoreStatement();
  EXPECT_EQ(u8(action->getStatement()), "VALUES (#%-ItemQuality-%#)");
  EXPECT_EQ(u8(action->getSavedStatement()), "");
  EXPECT_EQ(u8(action->getConfiguredStatement()),
            "VALUES (#%-ItemQuality-%#)");
}

// The base form substitutes the text as it is: no decimal points, no
// doubled apostrophes, no quotes, true as -1 and arrays with "; ".
TEST(ConfigTriggerActionTest, BaseReplacementSubstitutesTheTextAsItIs) {
  struct Case {
    VARIANT value;
    int32_t isValue;
    const char* result;
  };
  const Case cases[] = {
      {bstr(OCT_T("O'Brien, Jr.")), 1, "(O'Brien, Jr.|O'Brien, Jr.)"},
      {boolean(true), 1, "(-1|-1)"},
      {i2Array({1, 2}), 1, "([0,1] (1; 2)|[0,1] (1; 2))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    KelCmnRef<ConfigTriggerAction> action(new ConfigTriggerAction(1));
    // The placeholder stands on both sides of the bar, so each expected result proves that one
    // call replaces both occurrences. Nothing was collected beforehand; replacement works on the
    // statement directly.
    action->setStatement(OCT_T("(#%-ItemValue-%#|#%-ItemValue-%#)"));
    EXPECT_EQ(action->replacePlaceholder(OCT_T("#%-ItemValue-%#"), c.value,
                                         KelCmnString(OCT_T("extra")),
                                         kEnglish, 0, c.isValue),
              1);
    EXPECT_EQ(u8(action->getStatement()), c.result);
  }
}

// The road of one firing, as action execution drives it.
TEST(ConfigTriggerActionTest, OneFiringFromTemplateToConfiguredTextAgain) {
  // Control placeholders are resolved before the action sees the text, so TAB is already a
  // character and is not collected. That leaves two distinct placeholders, with ItemValue listed
  // once although it stands twice.
  const WString configured = resolveControlPlaceholders(
      OCT_T("INSERT INTO log VALUES ('#%-ItemValue-%#',#%-TAB-%#"
            "#%-ItemQuality%Tank-%#, '#%-ItemValue-%#')"));
  KelCmnRef<ConfigDbTriggerAction> action(makeAction(configured.c_str()));
  KelCmnStringList placeholders;
  action->copyPlaceholders(&placeholders);
  ASSERT_EQ(placeholders.count(), 2u);
  // Walks the copy, so the loop does not depend on the action's own list while the statement
  // changes.
  for (size_t i = 0; i < placeholders.count(); ++i) {
    const KelCmnString placeholder = placeholders.at(i);
    KelCmnString typeName;
    KelCmnString itemId;
    KelCmnString extraText;
    // "#%-ItemQuality%Tank-%#" splits into the type name "ItemQuality" and the item id "Tank"; the
    // extra text stays empty.
    ASSERT_EQ(splitPlaceholder(placeholder.c_str(), &typeName, &itemId,
                               &extraText),
              1);
    const PlaceholderType type = placeholderType(typeName.c_str());
    VARIANT value;
    VariantInit(&value);
    if (type == kPlaceholderItemValue) {
      value = bstr(OCT_T("it's full"));
    } else {
      ASSERT_EQ(type, kPlaceholderItemQuality);
      value.vt = VT_UI2;
      value.uiVal = 192;
    }
    action->replacePlaceholder(placeholder.c_str(), value, extraText,
                               kEnglish, placeholderWithFraction(type),
                               placeholderIsValue(type));
  }
  // The database action doubles the apostrophe in both places, unlike the base form, and writes
  // the quality as a bare number behind the resolved tab.
  EXPECT_EQ(u8(action->getStatement()),
            "INSERT INTO log VALUES ('it''s full',\t192, 'it''s full')");
  action->restoreStatement();
  EXPECT_EQ(action->getStatement(), configured);
  // Restoring keeps the collected list, so the placeholders are still at hand for another round of
  // replacement.
  EXPECT_EQ(action->getPlaceholders().count(), 2u);
}

// ---------------------------------------------------------------------------
// ConfigTriggerItem

TEST(ConfigTriggerItemTest, ConstructedState) {
  KelCmnRef<ConfigTriggerItem> item(new ConfigTriggerItem);
  EXPECT_EQ(item->refCount(), 1);
  EXPECT_EQ(item->objectType(), kObjectTypeOther);
  EXPECT_EQ(item->getActionCount(), 0u);
  EXPECT_EQ(item->getActions().hasLock(), 0);
  EXPECT_EQ(u8(item->getItemName()), "");
  EXPECT_EQ(item->getActionKinds(), 0u);
  item->setItemName(OCT_T("Plant.Tank1"));
  EXPECT_EQ(u8(item->getItemName()), "Plant.Tank1");
  item->setItemName(nullptr);
  EXPECT_EQ(u8(item->getItemName()), "");
}

TEST(ConfigTriggerItemTest, AddActionAttachesInOrder) {
  KelCmnRef<ConfigTriggerItem> item(new ConfigTriggerItem);
  // A null action is refused and changes nothing.
  EXPECT_EQ(item->addAction(nullptr), 0);
  EXPECT_EQ(item->getActionCount(), 0u);

  KelCmnRef<ConfigDbTriggerAction> first(new ConfigDbTriggerAction);
  // 0x10 shares no bit with the database kind 4, so the union 0x14 shows that both kinds were
  // recorded.
  KelCmnRef<ConfigTriggerAction> second(new ConfigTriggerAction(0x10));
  EXPECT_EQ(item->addAction(first.get()), 1);
  EXPECT_EQ(item->getActionKinds(), 4u);
  EXPECT_EQ(item->addAction(second.get()), 1);
  EXPECT_EQ(item->getActionKinds(), 0x14u);

  EXPECT_EQ(first->getTriggerItem(), item.get());
  EXPECT_EQ(second->getTriggerItem(), item.get());
  EXPECT_EQ(first->refCount(), 2);  // the list holds its own reference
  ASSERT_EQ(item->getActionCount(), 2u);
  // at() returns a new reference, which KelCmnRef takes over and releases. The count is checked
  // before these lines because they raise it.
  KelCmnRef<ConfigTriggerAction> at0(item->getActions().at(0));
  KelCmnRef<ConfigTriggerAction> at1(item->getActions().at(1));
  EXPECT_EQ(at0.get(), first.get());
  EXPECT_EQ(at1.get(), second.get());
}

TEST(ConfigTriggerItemTest, ReleasingTheItemReleasesItsActions) {
  KelCmnRef<ConfigTriggerItem> item(new ConfigTriggerItem);
  KelCmnRef<ConfigDbTriggerAction> kept(new ConfigDbTriggerAction);
  item->addAction(kept.get());
  // The item's reference is the only one of this action; ASan reports a
  // leak if the list does not release it.
  {
    KelCmnRef<ConfigDbTriggerAction> owned(new ConfigDbTriggerAction);
    item->addAction(owned.get());
  }
  EXPECT_EQ(kept->refCount(), 2);
  // This drops the item's last reference, so its destructor runs here: it clears the back pointers
  // first, then the list gives up its references and the count of kept falls from 2 to 1.
  item.reset();
  EXPECT_EQ(kept->refCount(), 1);
  // The surviving action no longer points at the deleted item.
  EXPECT_EQ(kept->getTriggerItem(), nullptr);
}

}  // namespace
}  // namespace octdb
