// The fixed files the hybrid recipe fuzz target runs against, shared with the seed generator so that
// its seeds name them by size and digest: the two INT8 checkpoints (small deterministic byte
// patterns; the recipe only reads spans of them) and the shape of the template folders (30 Wan and
// 10 Flash compiled model folders, each with a small description file and no weights).
#pragma once

#include <cstdint>
#include <string>

namespace omb::fuzz {

constexpr int kRecipeWanBlocks = 30;
constexpr int kRecipeFlashBlocks = 10;

// The bytes of `name` ("wan" or "flash") + ".safetensors".
inline std::string recipe_checkpoint(const std::string& name) {
  std::string bytes(name == "wan" ? 1024 : 512, '\0');
  std::uint32_t state = name == "wan" ? 0x9E3779B9u : 0x85EBCA6Bu;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The description file of every template model.
inline std::string recipe_template_model() { return "{\"format\": \"mlmodelc-1\"}"; }

}  // namespace omb::fuzz
