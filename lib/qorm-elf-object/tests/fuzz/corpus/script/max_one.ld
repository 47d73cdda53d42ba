x = MAX(1);
