-- c
/* x /* y */ */ SELECT * FROM "t" WHERE a != 1.5