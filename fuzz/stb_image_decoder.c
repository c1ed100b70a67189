// stb_image's decoder, built with the fuzz targets' instrumentation.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
