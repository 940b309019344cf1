// The figures and texts of the encoder settings form, as pure functions of
// the values it edits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::ui {

// The constant transport rate suggested for a video rate and an audio rate
// (0 while audio is off), in kbit/s: their sum plus 8 %, raised to the next
// multiple of 100 and held to what 32 bits hold.
std::uint32_t suggested_cbr_kbps(std::uint32_t video_kbps, std::uint32_t audio_kbps);

// The key length list's face: "AES-{}" with eight times the stored bytes.
std::string key_len_face(std::uint16_t key_len);

// The encoder's host row: "Host" for the mode "caller" exactly, else
// "Host (ignored)".
const char* srt_host_label(std::string_view mode);

}  // namespace quorvel::ui
