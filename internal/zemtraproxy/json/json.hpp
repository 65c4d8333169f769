#pragma once
// The JSON tree with its parser, canonical writer and record decoder.

#include "zemtraproxy/json/canonical_writer.hpp"
#include "zemtraproxy/json/parser.hpp"
#include "zemtraproxy/json/record_decoder.hpp"
#include "zemtraproxy/json/value.hpp"
