// The one unit that compiles the header-only image decoder and resizer. Only the formats the
// board copies read are built in: every other decoder is code an upload could reach for nothing.
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
// The failure text is a process-wide variable that concurrent decodes would race on.
#define STBI_NO_FAILURE_STRINGS
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
