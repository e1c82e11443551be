// Payload extraction, the chief header: the bridge's callback types
// (bridge.hpp), the record runner with its source and sinks
// (record_runner.hpp) and the archive writer's public face
// (archive_writer.hpp). New code includes the one it needs.
#pragma once

#include "extract/archive_writer.hpp"
#include "extract/bridge.hpp"
#include "extract/record_runner.hpp"
