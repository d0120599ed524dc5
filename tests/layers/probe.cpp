// Compiled as a source of one ev40sim layer, with that layer's include path, including
// LAYER_PROBE_HEADER: the Layers tests build it to show that a header of a layer above is not
// found while one of a layer below is.
#include LAYER_PROBE_HEADER
