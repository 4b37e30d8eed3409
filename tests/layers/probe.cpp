// Compiled as part of one layer with KVORN_PROBE_HEADER naming one header
// (tests/CMakeLists.txt): whether the layer may include that header.
#include KVORN_PROBE_HEADER

int kvorn_layer_probe = 0;
