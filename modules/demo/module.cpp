/*
** module.cpp - the records through which the host finds the demo: its
** module info, its one menu entry, its setting, its metadata texts and
** its scenes, and the init and deinit routines the module info names.
**
** On the camera the host reads these records byte for byte (their layouts
** are asserted in kelvane.h) and fills in every pointer in them through the
** module file's relocations. Only the three records it looks up by name are
** exported, with the scenes a profile reads; the routines and the menu entry
** it reaches through them.
*/
#include "demo.h"
#include "module_texts.h" /* generated from README.md */

#define KV_RECORD __attribute__((visibility("default")))

extern "C" {
KV_RECORD extern struct module_info __module_info_demo;
KV_RECORD extern struct module_pair __module_config_demo[2];
KV_RECORD extern struct module_scenes __module_scenes_demo;
}

/* C names, not exported: the module file keeps them local, the host reaches
** them only through the records. */
extern "C" {
unsigned hello_init(void);
unsigned hello_deinit(void);
extern int hello_counter;
extern struct menu_entry demo_menu[1];
extern struct config_var hello_counter_var;
}

/* Registered as "hello.counter"; nothing in the module reads or writes it. */
int hello_counter;

struct menu_entry demo_menu[1] = {{
    {0, 0, 0, 0},
    "Kovrak VLM18 demo",
    {0, 0, 0, 0},
    demo_task,
    {0, 0, 0},
    "Old Oak Valley by Kovrak, a demo for Vellmark 2018 Vova demo compo",
    {0, 0, 0, 0},
}};

/* The only content of .config_vars. */
__attribute__((section(".config_vars"), used)) struct config_var hello_counter_var = {"hello.counter", &hello_counter,
                                                                                      0, 0};

struct module_info __module_info_demo = {MODULE_MAGIC, "demo", 0, hello_init, hello_deinit};

struct module_pair __module_config_demo[2] = {
    {"hello_counter", &hello_counter_var},
    {0, 0},
};

/* The passes of demo_task by their demo_state, for a profile's tables. */
static const struct module_scene demo_scenes[] = {
    {DEMO_INTRO, "intro"},         {DEMO_SILO, "silo"},
    {DEMO_START, "start"},         {DEMO_LOGO, "logo fire"},
    {DEMO_STARFIELD, "starfield"}, {DEMO_FLAMEINIT, "flame init"},
    {DEMO_FLAMES, "flames"},       {DEMO_END, "end"},
    {DEMO_EXIT, "exit"},           {DEMO_CREDITS, "credits"},
};

struct module_scenes __module_scenes_demo = {&demo_state, demo_scenes, sizeof demo_scenes / sizeof demo_scenes[0]};

/*
** The metadata list and its texts form one record, so that the list stands
** at the start of .module_strings and the texts after it in the same
** section, in an order the language fixes rather than the compiler. The
** record itself stays local; __module_strings_demo names its first 64
** bytes, the list of eight pairs, and is that list's size in the module
** file's symbol table.
*/
struct module_strings {
    struct module_pair pairs[8];
    char name_key[sizeof "Name"];
    char name[sizeof MODULE_TEXT_NAME];
    char author_key[sizeof "Author"];
    char author[sizeof MODULE_TEXT_AUTHOR];
    char license_key[sizeof "License"];
    char license[sizeof MODULE_TEXT_LICENSE];
    char website_key[sizeof "Website"];
    char website[sizeof MODULE_TEXT_WEBSITE];
    char description_key[sizeof "Description"];
    char description[sizeof MODULE_TEXT_DESCRIPTION];
    char build_date_key[sizeof "Build date"];
    char build_date[sizeof MODULE_TEXT_BUILD_DATE];
    char build_user_key[sizeof "Build user"];
    char build_user[sizeof MODULE_TEXT_BUILD_USER];
};

static_assert(__builtin_offsetof(struct module_strings, pairs) == 0, "the list leads");

#define KV_TEXT_PAIR(field)                                        \
    {                                                              \
        module_strings_demo.field##_key, module_strings_demo.field \
    }

/* C name, so the alias below can name it. */
extern "C" {
extern const struct module_strings module_strings_demo;
}

__attribute__((section(".module_strings"), used)) const struct module_strings module_strings_demo = {
    {
        KV_TEXT_PAIR(name),
        KV_TEXT_PAIR(author),
        KV_TEXT_PAIR(license),
        KV_TEXT_PAIR(website),
        KV_TEXT_PAIR(description),
        KV_TEXT_PAIR(build_date),
        KV_TEXT_PAIR(build_user),
        {0, 0},
    },
    "Name",
    MODULE_TEXT_NAME,
    "Author",
    MODULE_TEXT_AUTHOR,
    "License",
    MODULE_TEXT_LICENSE,
    "Website",
    MODULE_TEXT_WEBSITE,
    "Description",
    MODULE_TEXT_DESCRIPTION,
    "Build date",
    MODULE_TEXT_BUILD_DATE,
    "Build user",
    MODULE_TEXT_BUILD_USER,
};

/* The list the host looks up by name: the record's first eight pairs, 64
** bytes on the camera, with the list's own size in the symbol table. An
** alias would take the whole record's size, so the symbol is set by hand;
** the record stays local and nothing in the module refers to the name. */
static_assert(sizeof(((struct module_strings *)0)->pairs) == 16 * __SIZEOF_POINTER__,
              "eight pairs of two pointers, the size the symbol states");
/* ELF only: other object formats (WebAssembly) have no symbol sizes, and
** no host there looks the list up. */
#if defined(__ELF__)
#define KV_STR(x) #x
#define KV_XSTR(x) KV_STR(x)
__asm__(".globl __module_strings_demo\n"
        ".type __module_strings_demo, %object\n"
        ".set __module_strings_demo, module_strings_demo\n"
        ".size __module_strings_demo, 16 * " KV_XSTR(__SIZEOF_POINTER__) "\n");
#endif

extern "C" {

unsigned hello_init(void)
{
    menu_add("Debug", demo_menu, 1);
    return 0;
}

unsigned hello_deinit(void) { return 0; }

} /* extern "C" */
