// The delay page's row models and list steps as tables: new rows, the
// route's sender text, the marked row's removal, the channel list's texts
// and the selection after a removal.

#include "ui/delay_rows.hpp"

#include <gtest/gtest.h>

namespace quorvel::ui {
namespace {

// The number in a new row's name is the argument plus one, so 0 gives "in1" and 2 gives "out3".
TEST(DelayRows, NewDataRowsAreNamedFromTheListLength) {
  const config::DataReceiverCfg r = new_receiver(0);
  EXPECT_EQ(r.name, "in1");
  EXPECT_EQ(r.framing, "lines");
  EXPECT_EQ(r.port, 9710);
  EXPECT_EQ(r.kind, "tcp_server");
  EXPECT_EQ(r.keep_alive_s, 60u);
  EXPECT_TRUE(r.enabled);
  EXPECT_TRUE(r.host.empty() && r.bind.empty() && r.on_connect.empty() && r.keep_alive.empty());

  const config::DataSenderCfg s = new_sender(2);
  EXPECT_EQ(s.name, "out3");
  EXPECT_EQ(s.kind, "tcp_client");
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 9720);
  EXPECT_TRUE(s.append_newline && s.enabled);
  EXPECT_TRUE(s.bind.empty() && s.receiver.empty() && s.init.empty());

  struct Case {
    std::vector<std::string> receivers;
    std::string receiver;
  };
  // An empty receiver list leaves the new route without a receiver; otherwise the first one in the
  // list is taken, here "in1" out of two.
  for (const Case& c : {Case{{}, ""}, Case{{"in1", "in2"}, "in1"}}) {
    std::vector<config::DataReceiverCfg> list;
    for (const auto& name : c.receivers) {
      config::DataReceiverCfg r;
      r.name = name;
      list.push_back(r);
    }
    const config::DataRouteCfg route = new_route(0, list);
    EXPECT_EQ(route.name, "route1");
    EXPECT_EQ(route.receiver, c.receiver);
    EXPECT_EQ(route.channel, 1u);
    EXPECT_TRUE(route.delayed && route.enabled && route.sends.empty());
  }
}

// Two adds give in1 and in2. Taking index 0 leaves one row, so the next add passes length 1 and is
// named in2 again. A row's name therefore can't serve as a unique key.
TEST(DelayRows, ANameCountsFromTheCurrentLengthSoARemovalCanRepeatOne) {
  std::vector<config::DataReceiverCfg> list;
  list.push_back(new_receiver(list.size()));
  list.push_back(new_receiver(list.size()));
  std::optional<std::size_t> marked = 0;  // "in1"
  take_marked(list, marked);
  list.push_back(new_receiver(list.size()));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "in2");
  EXPECT_EQ(list[1].name, "in2");
}

TEST(DelayRows, TheMarkedRowLeavesAndTheOthersKeepTheirOrder) {
  struct Case {
    std::optional<std::size_t> marked;
    std::vector<int> left;
  };
  // Index 3 is one past the end of three rows. Like an empty mark it removes nothing, and in every
  // case the mark ends up cleared, so a stale mark can't hit a later row.
  for (const Case& c : {Case{std::nullopt, {1, 2, 3}}, Case{0, {2, 3}}, Case{1, {1, 3}}, Case{2, {1, 2}},
                        Case{3, {1, 2, 3}}}) {
    std::vector<int> list{1, 2, 3};
    std::optional<std::size_t> marked = c.marked;
    take_marked(list, marked);
    // In the failure text, -1 stands for no mark.
    EXPECT_EQ(list, c.left) << (c.marked ? static_cast<int>(*c.marked) : -1);
    EXPECT_FALSE(marked);
  }
}

TEST(DelayRows, TheSenderTextSplitsAtCommasTrimsAndDropsEmptyNames) {
  struct Case {
    std::string text;
    std::vector<std::string> sends;
  };
  // The first text splits into " a ", " ", "b" and "". Trimming empties the second piece, and both
  // empty pieces are dropped, which leaves a and b. Repeated names and the typed order are kept.
  for (const Case& c : {Case{" a , ,b,", {"a", "b"}}, Case{", ,", {}}, Case{"", {}}, Case{"out1,out1", {"out1", "out1"}},
                        Case{"b,a", {"b", "a"}}}) {
    EXPECT_EQ(senders_from(c.text), c.sends) << '"' << c.text << '"';
  }
  EXPECT_EQ(senders_text({"a", "b"}), "a,b");
  EXPECT_EQ(senders_text({}), "");
}

TEST(DelayRows, ThePickerOffersTheDecoderFirstThenTheFoundSources) {
  const SourceEntry decoder{"decoder (this app's decoded output, no NDI hop)", "decoder"};
  EXPECT_EQ(source_entries({}, true), std::vector<SourceEntry>{decoder});
  // Found sources keep the order they were passed in, cam 2 before cam 1, and each one's name
  // serves as both label and stored value.
  EXPECT_EQ(source_entries({"HOST (cam 2)", "HOST (cam 1)"}, true),
            (std::vector<SourceEntry>{decoder, {"HOST (cam 2)", "HOST (cam 2)"}, {"HOST (cam 1)", "HOST (cam 1)"}}));
  EXPECT_TRUE(source_entries({}, false).empty());
  EXPECT_EQ(source_entries({"HOST (a)"}, false), (std::vector<SourceEntry>{{"HOST (a)", "HOST (a)"}}));
}

TEST(DelayRows, TheCapacityLineNamesTheProcessCapOrItsAbsence) {
  controller::Capacity c;
  c.channels = 3;
  c.running = 1;
  c.buffered_s = 9.96;
  c.memory_mb = 412.4;
  c.configured_memory_mb = 12288;
  // Seconds are rounded to one decimal and megabytes to whole numbers, so 9.96 reads 10.0 and
  // 412.4 reads 412. The cap is still at its default here, which the line words as no cap set.
  EXPECT_EQ(capacity_line(c),
            "3 channel(s), 1 with a delay running — holding 10.0 s / 412 MB; configured ceiling 12288 MB (no process "
            "cap set)");
  c.max_memory_mb = 8192;
  EXPECT_TRUE(capacity_line(c).ends_with("; configured ceiling 12288 MB of the 8192 MB process cap"))
      << capacity_line(c);
}

TEST(DelayRows, ChannelRowTexts) {
  EXPECT_EQ(delay_out_label("quorvel delay 2"), "delay out \"quorvel delay 2\"");
  EXPECT_FALSE(removable(0));
  EXPECT_FALSE(removable(1));
  EXPECT_TRUE(removable(2));
}

TEST(DelayRows, RemovingTheSelectedChannelSelectsTheFirst) {
  config::Config now;
  now.channels = {config::ChannelConfig::make(2), config::ChannelConfig::make(5)};
  struct Case {
    std::uint32_t selected, removed, after;
  };
  // The config passed in is the one after the removal, so it holds only 2 and 5. Selected 3,
  // removed 3 moves to the first channel, 2; selected 5, removed 3 stays at 5.
  for (const Case& c : {Case{3, 3, 2}, Case{5, 3, 5}, Case{2, 7, 2}}) {
    EXPECT_EQ(selection_after_removal(now, c.selected, c.removed), c.after) << c.selected << " " << c.removed;
  }
  now.channels.clear();
  // With no channel left to fall back on, the result is the fixed id 1.
  EXPECT_EQ(selection_after_removal(now, 4, 4), 1u);
}

}  // namespace
}  // namespace quorvel::ui
