/*
** module.cpp - the records through which the host finds the demo: its
** module info, its one menu entry, its setting and its metadata texts.
*/
#include "demo.h"

#define KV_EXPORT extern "C" __attribute__((visibility("default"), used))

static unsigned hello_init(void);
static unsigned hello_deinit(void);

// Registered as "hello.counter"; nothing in the module reads or writes it.
static int hello_counter;

static struct menu_entry demo_menu[1] = {{
    {0, 0, 0, 0},
    "Kovrak VLM18 demo",
    {0, 0, 0, 0},
    demo_task,
    {0, 0, 0},
    "Old Oak Valley by Kovrak, a demo for Vellmark 2018 Vova demo compo",
    {0, 0, 0, 0},
}};

__attribute__((section(".config_vars"), used))
static struct config_var hello_counter_var = {"hello.counter", &hello_counter, 0, 0};

KV_EXPORT struct module_info __module_info_demo = {MODULE_MAGIC, "demo", 0, hello_init,
                                                   hello_deinit};

KV_EXPORT struct module_pair __module_config_demo[2] = {
    {"hello_counter", &hello_counter_var},
    {0, 0},
};

static unsigned hello_init(void)
{
    menu_add("Debug", demo_menu, 1);
    return 0;
}

static unsigned hello_deinit(void)
{
    return 0;
}
