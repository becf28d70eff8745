// The add-streamers run: every line of the link box becomes a streamer row.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/streamer_profile.h"
#include "platform_api/platform_api.h"

namespace livekeep {

// The add page's link box, as the front end offers it.
class LinkBox {
 public:
  virtual ~LinkBox() = default;
  // The whole text, GBK, lines separated by CR LF (a lone LF also ends a line).
  virtual std::string read_text() = 0;
  virtual void clear() = 0;
};

// A link box that holds a text taken from elsewhere: the window's box read on
// its own thread, or the command line.
class TextLinkBox : public LinkBox {
 public:
  explicit TextLinkBox(std::string text) : text_(std::move(text)) {}
  std::string read_text() override { return text_; }
  void clear() override { text_.clear(); }

 private:
  std::string text_;
};

enum class AddLineOutcome { added, already_listed, not_resolved };

struct AddStreamersPorts {
  LinkBox& link_box;
  // Appends a row; a streamer already in the table is dropped there. True
  // when a row was added.
  std::function<bool(const StreamerProfile&)> add_streamer;
  // Saves the configuration; called once at the end, whatever was added.
  std::function<void()> save_configuration;
  // Optional: told what became of each non-blank line (GBK), with the
  // streamer when the line resolved.
  std::function<void(std::string_view line, AddLineOutcome outcome, const StreamerProfile& profile)>
      line_done;
};

// Reads and empties the box, resolves each non-blank line in order and adds
// every streamer found. Lines that fail are dropped; only line_done hears of
// them.
void add_streamers_from_box(const PlatformApi& api, const AddStreamersPorts& ports);

}  // namespace livekeep
