// The add-on's own work per firing, without a database: rendering values,
// substituting placeholders, the host callbacks it makes (with the release
// of the host's answer), one trace line, and encoding a store record.
// Google Benchmark; nanoseconds per operation.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "actions/config_date_time_formater.h"
#include "actions/config_db_trigger_action.h"
#include "actions/placeholder.h"
#include "actions/value_renderer.h"
#include "addon/execute_actions.h"
#include "bench_support.h"
#include "config/time_zone_mode.h"
#include "db/store_file.h"
#include "host/host_interface.h"
#include "host/item_values.h"
#include "toolkit/kel_cmn_event_pool.h"
#include "toolkit/kel_cmn_object.h"
#include "toolkit/kel_cmn_string.h"
#include "toolkit/kel_cmn_trace.h"

namespace octdb::bench {
namespace {

// All four placeholders name I1, the one item that world() adds. The last two stand inside SQL
// quotes because their substituted text becomes a string literal. BM_ReplacePlaceholder_R8 and
// BM_SubstituteFourPlaceholders repeat these placeholders as separate literals, so a change here
// has to be made there too.
const char* const kStatement =
    "INSERT INTO octdb_bench_rows (v, q, qt, ts) VALUES (#%-ItemValue%I1-%#, "
    "#%-ItemQuality%I1-%#, '#%-ItemQualityString%I1-%#', '#%-ItemTimestampMS%I1-%#')";

// The process-wide pieces the library's load step and OCTInitialize set up.
struct World {
  // The item and its value are in place before the host table is published. setHostTable receives
  // the address of a table reached through the host member, so this object has to outlive every
  // use of that table.
  World() {
    createEventPool();
    createTrace();
    item = host.addItem("I1");
    host.setValue(item, 1234.25, 192, timestampOf(42));
    setHostTable(&host.table());
  }
  BenchHost host;
  size_t item = 0;
};

// Builds the World on the first call and returns the same one afterwards. It is never deleted, so
// the published host table stays valid until the process ends. Several benchmarks call this only
// for the setup and ignore the result.
World& world() {
  static World* w = new World();
  return *w;
}

void BM_RenderValue_R8(benchmark::State& state) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = 1234.25;
  // Declared outside the loop, so constructing and destroying the string is not part of the
  // measured time.
  WString out;
  // DoNotOptimize keeps the compiler from discarding a result that nothing else reads.
  for (auto _ : state) benchmark::DoNotOptimize(renderVariant(out, v, 1033, 0, 0, 0));
}
BENCHMARK(BM_RenderValue_R8);

void BM_RenderValue_I4(benchmark::State& state) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 123456;
  WString out;
  for (auto _ : state) benchmark::DoNotOptimize(renderVariant(out, v, 1033, 0, 0, 0));
}
BENCHMARK(BM_RenderValue_I4);

void BM_RenderValue_BSTR(benchmark::State& state) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // The allocation happens once, before timing starts, so the loop measures rendering alone. The
  // variant owns the string from here on.
  v.bstrVal = SysAllocString(OCT_T("a text value of an item"));
  WString out;
  for (auto _ : state) benchmark::DoNotOptimize(renderVariant(out, v, 1033, 0, 0, 0));
  // Frees the BSTR. The VT_R8 and VT_I4 variants own no memory and need no such call.
  VariantClear(&v);
}
BENCHMARK(BM_RenderValue_BSTR);

void BM_QualityText(benchmark::State& state) {
  WString out;
  for (auto _ : state) benchmark::DoNotOptimize(qualityText(out, 192));
}
BENCHMARK(BM_QualityText);

void BM_FormatTimestampMS(benchmark::State& state) {
  world();
  KelCmnRef<ConfigDateTimeFormater> f(new ConfigDateTimeFormater());
  f->setMask(OCT_T("YYYY-mm-dd HH:MM:SS.FFF"));
  const FILETIME t = timestampOf(12345);
  WString out;
  // Read once before the loop; Arg(1) and Arg(0) at the registration supply the value.
  const int utc = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(f->format(&t, &out, 1, utc));
}
// Argument: 1 UTC time base, 0 local time base (the default).
BENCHMARK(BM_FormatTimestampMS)->Arg(1)->Arg(0);

void BM_SplitPlaceholder(benchmark::State& state) {
  for (auto _ : state) {
    // Fresh strings on each pass put their construction and destruction into the figure, just as
    // the substitution benchmarks below do for each placeholder.
    KelCmnString type, id, extra;
    splitPlaceholder(OCT_T("#%-ItemTimestampMS%I1-%#"), &type, &id, &extra);
    benchmark::DoNotOptimize(type);
  }
}
BENCHMARK(BM_SplitPlaceholder);

void BM_PlaceholderType(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(placeholderType(OCT_T("ItemTimestampMS")));
}
BENCHMARK(BM_PlaceholderType);

// One value (VT_R8) into the four-placeholder statement, then the restore.
void BM_ReplacePlaceholder_R8(benchmark::State& state) {
  world();
  KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction());
  const std::u16string text = u16(kStatement);
  action->setStatement(text.c_str());
  // The same text goes in as both working and configured statement, so the restore at the end of a
  // pass brings the placeholders back.
  action->setConfiguredStatement(text.c_str());
  for (auto _ : state) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = 1234.25;
    action->replacePlaceholder(OCT_T("#%-ItemValue%I1-%#"), v, KelCmnString(), 1033, 0, 1);
    // Without the restore, the next pass would search a statement whose value placeholder is
    // already gone.
    action->restoreStatement();
  }
}
BENCHMARK(BM_ReplacePlaceholder_R8);

// What one firing of the fire-to-row action does to its statement: the four
// placeholders split, typed, rendered (timestamp formatted) and substituted,
// then the restore.
void BM_SubstituteFourPlaceholders(benchmark::State& state) {
  World& w = world();
  KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction());
  const std::u16string text = u16(kStatement);
  action->setStatement(text.c_str());
  action->setConfiguredStatement(text.c_str());
  // Marking and collecting the placeholders is done once, ahead of the loop, so its cost is not in
  // the per-firing figure.
  action->setPlaceholdersValid(1);
  action->collectPlaceholders();
  KelCmnRef<ConfigDateTimeFormater> f(new ConfigDateTimeFormater());
  f->setMask(OCT_T("YYYY-mm-dd HH:MM:SS.FFF"));
  OCTItemValue value{};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = 1234.25;
  // Only a pointer is stored, so v must stay alive for as long as value is used.
  value.value = &v;
  value.quality = 192;
  value.timestamp = timestampOf(42);
  const OCTItem* item = w.host.itemRecord(w.item);
  const KelCmnString placeholders[4] = {
      KelCmnString(OCT_T("#%-ItemValue%I1-%#")), KelCmnString(OCT_T("#%-ItemQuality%I1-%#")),
      KelCmnString(OCT_T("#%-ItemQualityString%I1-%#")),
      KelCmnString(OCT_T("#%-ItemTimestampMS%I1-%#"))};
  // The mode is set outside this function's own state, which is why it is put back to 0 after the
  // loop; otherwise later benchmarks would inherit it.
  setTimeZoneMode(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const KelCmnString& p : placeholders) {
      KelCmnString type, id, extra;
      splitPlaceholder(p.c_str(), &type, &id, &extra);
      substitutePlaceholder(item, &value, p.c_str(), type, extra, action.get(), f.get(), 1033);
    }
    benchmark::DoNotOptimize(action->getStatement());
    action->restoreStatement();
  }
  setTimeZoneMode(0);
}
// Argument: the time base, 1 UTC, 0 local time (the default).
BENCHMARK(BM_SubstituteFourPlaceholders)->Arg(1)->Arg(0);

// k value placeholders (distinct items) substituted into one statement,
// then the restore: the cost per placeholder as k grows.
void BM_SubstituteValues(benchmark::State& state) {
  World& w = world();
  const int k = static_cast<int>(state.range(0));
  std::string sql = "INSERT INTO octdb_bench_wide (";
  std::string values;
  std::vector<KelCmnString> placeholders;
  for (int c = 1; c <= k; ++c) {
    // For k = 2 the finished text is INSERT INTO octdb_bench_wide (c1, c2) VALUES
    // (#%-ItemValue%I1-%#, #%-ItemValue%I2-%#).
    sql += (c > 1 ? ", c" : "c") + std::to_string(c);
    const std::string p = "#%-ItemValue%I" + std::to_string(c) + "-%#";
    values += (c > 1 ? ", " : "") + p;
    placeholders.emplace_back(u16(p));
  }
  sql += ") VALUES (" + values + ")";
  KelCmnRef<ConfigDbTriggerAction> action(new ConfigDbTriggerAction());
  const std::u16string text = u16(sql);
  action->setStatement(text.c_str());
  action->setConfiguredStatement(text.c_str());
  action->setPlaceholdersValid(1);
  action->collectPlaceholders();
  OCTItemValue value{};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = 1234.25;
  value.value = &v;
  value.quality = 192;
  // The placeholders name I1 to Ik, but this one record and one value serve them all, so the host
  // needs no further items.
  const OCTItem* item = w.host.itemRecord(w.item);
  for (auto _ : state) {
    for (const KelCmnString& p : placeholders) {
      KelCmnString type, id, extra;
      splitPlaceholder(p.c_str(), &type, &id, &extra);
      // No date formatter is passed, since every placeholder here is an ItemValue one and no
      // timestamp gets formatted.
      substitutePlaceholder(item, &value, p.c_str(), type, extra, action.get(), nullptr, 1033);
    }
    benchmark::DoNotOptimize(action->getStatement());
    action->restoreStatement();
  }
  // The rate flag gives k * iterations / time, and kInvert turns that into seconds per
  // placeholder. With k = 16, 1000 iterations in 4 ms give 0.004 / 16000 = 2.5e-7, which the
  // console shows as 250n.
  state.counters["per_placeholder_ns"] = benchmark::Counter(
      static_cast<double>(k), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_SubstituteValues)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

// hostResolvePlaceholder through the table, and the add-on's release of the
// answer (the host's own work to build the answer is included).
void BM_ResolveCallbackAndRelease(benchmark::State& state) {
  world();
  const HostCallbackTable& t = hostTable();
  OCTTriggerRecord record{};
  for (auto _ : state) {
    // Both outputs are reset on each pass, so the release below sees only the block this call
    // handed back.
    OCTItemValues* block = nullptr;
    int32_t fan = 0;
    t.hostResolvePlaceholder(1, &record, OCT_T("#%-ItemValue%I1-%#"), &block, &fan);
    // The answer goes back through the same table that produced it, once per callback, so blocks
    // do not pile up over the iterations.
    releaseItemValues(t, block);
  }
}
BENCHMARK(BM_ResolveCallbackAndRelease);

void BM_ConditionCallback(benchmark::State& state) {
  world();
  const HostCallbackTable& t = hostTable();
  // This block belongs to the caller and is reused on every pass, so nothing is released here,
  // unlike in BM_ResolveCallbackAndRelease.
  OCTItemValues block{};
  const KelCmnString name;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.hostEvaluateCondition(1, 0, name.c_str(), &block));
  }
}
BENCHMARK(BM_ConditionCallback);

// One formatted trace line to the host (the executed-statement line of every
// statement), and one constant line.
void BM_TraceLineFormatted(benchmark::State& state) {
  world();
  // This is kStatement with its placeholders already filled in, so the traced line has a realistic
  // length.
  const std::u16string statement =
      u"INSERT INTO octdb_bench_rows (v, q, qt, ts) VALUES (1234.25, 192, 'GOOD', "
      u"'2024-01-01 00:00:00.042')";
  for (auto _ : state) {
    traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("ConnectionManager: Executed statement: %s"),
                statement.c_str());
  }
}
BENCHMARK(BM_TraceLineFormatted);

void BM_TraceLineConstant(benchmark::State& state) {
  world();
  for (auto _ : state) trace(nullptr, OCT_TRACE_DETAIL, OCT_T("executeActions"));
}
BENCHMARK(BM_TraceLineConstant);

void BM_TraceLineNumber(benchmark::State& state) {
  world();
  for (auto _ : state) {
    // The cast passes the count as a size_t; a bare 1 would be an int.
    traceFormat(nullptr, OCT_TRACE_DETAIL, OCT_T("  Number of datachanged items: %lu"), static_cast<size_t>(1));
  }
}
BENCHMARK(BM_TraceLineNumber);

// Makes no call to world(), as encoding takes only the statement text. Whatever encode returns is
// created and dropped within the loop, so that cost is counted.
void BM_StoreRecordEncode(benchmark::State& state) {
  const std::u16string statement =
      u"INSERT INTO octdb_bench_rows (v, q, qt, ts) VALUES (1234.25, 192, 'GOOD', "
      u"'2024-01-01 00:00:00.042')";
  for (auto _ : state) benchmark::DoNotOptimize(store_record::encode(statement));
}
BENCHMARK(BM_StoreRecordEncode);

}  // namespace
}  // namespace octdb::bench

// Supplies main, which runs the benchmarks registered above. Those that need the shared setup call
// world() themselves, so a filtered run of just one of them still works.
BENCHMARK_MAIN();
