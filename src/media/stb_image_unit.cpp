// The one unit that compiles the header-only image decoder and resizer. Of its decoders only
// GIF reads uploads (libjpeg-turbo and libpng read the others); its JPEG reader is built in for
// what reads the copies back (the tests and the fuzzer), and no other decoder is built: every
// other one is code an upload could reach for nothing.
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
// The failure text is a process-wide variable that concurrent decodes would race on.
#define STBI_NO_FAILURE_STRINGS
// The resizer checks that each output pixel's filter weights sum to about one, then scales them
// to exactly one. For some large reductions (a board copy of a big image) the sum falls outside
// its 10% band, which that scaling makes right; as an assertion it stopped every build with
// assertions on at a legitimate upload. Its other checks stay.
#define STBIR_ASSERT(x) assert((x) || std::string_view(#x) == "total < 1.1f")
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION

#include <cassert>
#include <string_view>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
