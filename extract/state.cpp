#include "extract/extract.hpp"

extraction_fields extraction = {};
