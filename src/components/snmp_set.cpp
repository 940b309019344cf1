/*
 * Turns one SET binding on the channel command column into a delay command. apply_set checks the
 * name, the channel, the value's type and its range in that order, then asks the redundancy gate
 * and last the controller, so the first check to fail decides the status. The number picks a row
 * of kCommands for the log and the gate, while command_of builds the delay command for the same
 * number.
 */
#include "components/snmp_set.hpp"

#include <array>
#include <optional>

#include <spdlog/spdlog.h>

#include "components/snmp_tree.hpp"

namespace quorvel::snmp {
namespace {

// One command value: its word, the redundancy action it asks for, and the
// delay command it sends.
struct Command {
  std::string_view word;
  std::string_view action;
};

// Indexed by the value minus 1, so the order must match the cases of command_of: 3 gives
// kCommands[2], dumpAll.
constexpr std::array<Command, 4> kCommands = {{
    {"build", "delay.build"},
    {"dump", "delay.dump"},
    {"dumpAll", "delay.dump"},
    {"exit", "delay.rollout"},
}};

// A value outside 1 to 3 falls to Rollout, so the range must be checked before the call.
delay::Cmd command_of(std::int64_t value, const config::ChannelConfig& channel) {
  switch (value) {
    case 1:
      return {delay::Cmd::Build{}};
    case 2:
      return {delay::Cmd::Dump{channel.delay.dump_seconds, {}}};
    case 3:
      return {delay::Cmd::Dump{std::nullopt, {}}};
    default:
      return {delay::Cmd::Rollout{}};
  }
}

}  // namespace

ErrorStatus apply_set(controller::Controller& controller, const net::Address& manager, const Oid& name,
                      const Value& value) {
  const Oid column = oid({kChannelTable, 1, kCommandColumn});
  // The size is tested first, so that std::equal never reads past the end of a shorter name.
  if (name.size() != column.size() + 1 || !std::equal(column.begin(), column.end(), name.begin())) {
    return ErrorStatus::notWritable;
  }
  const std::uint32_t id = name.back();
  const config::Config document = controller.config();
  auto channel = document.channel(id);
  if (!channel) {
    spdlog::warn("snmp: channelCommand SET on channel {}, which is not configured", id);
    return ErrorStatus::inconsistentName;
  }
  const auto* integer = std::get_if<Integer>(&value);
  if (integer == nullptr) return ErrorStatus::wrongType;
  const std::int64_t number = integer->value;
  if (number < 1 || number > 4) return ErrorStatus::wrongValue;
  const Command& command = kCommands[static_cast<std::size_t>(number - 1)];
  spdlog::info("snmp: channelCommand SET {} on channel {} from {}", command.word, id, manager.text());

  const audit::Actor actor = audit::Actor::snmp(manager.ip());
  if (auto reason = controller.redundancy().refuse_control(command.action)) {
    controller.audit().write_ch(actor, id, "control.locked", fmt::format("snmp {} — {}", command.word, *reason));
    return ErrorStatus::resourceUnavailable;
  }
  const result::Status done = controller.delay_command(actor, id, command_of(number, **channel));
  if (done) return ErrorStatus::noError;
  // The lock is told from other failures by how the error text begins, so wrapping that text would
  // change the status.
  return done.error().full().starts_with(lock::kLockedPrefix) ? ErrorStatus::authorizationError
                                                              : ErrorStatus::resourceUnavailable;
}

}  // namespace quorvel::snmp
