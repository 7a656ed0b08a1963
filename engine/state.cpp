/*
 * Defines the one shared engine state, its pointers starting null.
 */
#include "engine/engine.hpp"

EngineState engine = {{}, 0, 0, fft_list_capacity, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, false};
