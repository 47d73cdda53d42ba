MEMORY { ram (rwx) : o = 0, l = 1M }
REGION_ALIAS(alias, ram);
