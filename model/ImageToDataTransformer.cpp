#include "model/ImageToDataTransformer.h"
