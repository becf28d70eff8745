/*
 * Drains the link box once and resolves each trimmed, non-blank line through PlatformApi. Each
 * resolved profile goes to the add_streamer port, line_done hears every line's outcome, and the
 * configuration is saved once at the end.
 */
#include "platform_api/add_streamers.h"

#include "text/text_ops.h"

namespace livekeep {

void add_streamers_from_box(const PlatformApi& api, const AddStreamersPorts& ports) {
  const std::string text = ports.link_box.read_text();
  // The box is emptied before any network request is made.
  ports.link_box.clear();
  StreamerProfile profile;
  for (const std::string& raw : split_lines(text)) {
    const std::string line = trim_spaces(raw);
    if (line.empty()) continue;
    AddLineOutcome outcome = AddLineOutcome::not_resolved;
    if (api.resolve_streamer_link(line, profile)) {
      // When no add_streamer port is set, a resolved line is reported as already_listed.
      const bool added = ports.add_streamer && ports.add_streamer(profile);
      outcome = added ? AddLineOutcome::added : AddLineOutcome::already_listed;
    }
    if (ports.line_done) ports.line_done(line, outcome, profile);
  }
  if (ports.save_configuration) ports.save_configuration();
}

}  // namespace livekeep
