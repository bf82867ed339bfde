/*
** kelvane_layout.h - where each field the host reads stands in a module's
** records, in machine words: 4 bytes on the camera, a pointer's size in a
** native build. The record types of kelvane.h are asserted against these
** numbers on every target; the module file reader (the camera's bytes)
** and the host core (module memory) read the fields by them.
*/
#ifndef KELVANE_LAYOUT_H
#define KELVANE_LAYOUT_H

/* A word of the camera's records, in bytes. */
#define KV_CAMERA_WORD 4

/* struct module_info, __module_info_<name>. */
#define KV_INFO_WORDS 5
#define KV_INFO_MAGIC 0
#define KV_INFO_NAME 1
#define KV_INFO_FLAGS 2
#define KV_INFO_INIT 3
#define KV_INFO_DEINIT 4

/* struct menu_entry, as menu_add receives them. */
#define KV_MENU_ENTRY_WORDS 18
#define KV_MENU_ENTRY_NAME 4
#define KV_MENU_ENTRY_SELECT 9
#define KV_MENU_ENTRY_HELP 13

/* struct module_pair, the lists __module_config_<name> and
** __module_strings_<name>. */
#define KV_PAIR_WORDS 2

/* struct config_var, in .config_vars: two pointers and two 32-bit words;
** read only from the camera's file, where it is 16 bytes. */
#define KV_CONFIG_VAR_CAMERA_BYTES 16

/* struct module_scenes, __module_scenes_<name>, and its list of struct
** module_scene. */
#define KV_SCENES_WORDS 3
#define KV_SCENES_CURRENT 0
#define KV_SCENES_LIST 1
#define KV_SCENES_COUNT 2
#define KV_SCENE_WORDS 2
#define KV_SCENE_NUMBER 0
#define KV_SCENE_NAME 1

#endif /* KELVANE_LAYOUT_H */
