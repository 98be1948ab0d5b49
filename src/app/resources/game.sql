-- The demo catalogue that ships as "game.db" beside the program. Its games are real test content:
-- scripts/make-demo-games.sh makes a game folder for each id, with archives and scripts, whose "version.ini"
-- holds the version given here. Sizes are in gibibytes.
PRAGMA encoding = 'UTF-8';

CREATE TABLE genre (
  genre_id INTEGER PRIMARY KEY,
  genre_de TEXT NOT NULL
);

CREATE TABLE games (
  game_id TEXT NOT NULL,
  game_title TEXT,
  game_key TEXT,
  game_release TEXT,
  game_publisher TEXT,
  game_size REAL,
  game_readme_de TEXT,
  game_readme_en TEXT,
  game_readme_fr TEXT,
  game_maxplayers INTEGER,
  game_master_req INTEGER,
  game_version TEXT,
  genre_id INTEGER
);

INSERT INTO genre (genre_id, genre_de) VALUES
  (1, 'Ego-Shooter'),
  (2, 'Rennspiel'),
  (3, 'Strategie'),
  (4, 'Sport'),
  (5, 'Rollenspiel'),
  (6, 'Geschicklichkeit'),
  (7, 'Adventure');

-- Sizes and player counts cover the page's formats: "12.5 GB", "3.3 GB", "1.0 GB", "696 MB", "1 MB",
-- "1023 B" and "0 B"; "1–32", "1–2", "1" and "—".
INSERT INTO games (game_id, game_title, game_key, game_release, game_publisher, game_size, game_readme_de,
                   game_readme_en, game_readme_fr, game_maxplayers, game_master_req, game_version, genre_id)
VALUES
  ('orbit-raiders', 'Orbit Raiders', 'ORB-4711-0815', '2019', 'Nebula Works', 12.5,
   'Schnelle Gefechte in der Umlaufbahn: bis zu 16 Piloten, eigener Server für das Turnier.',
   'Fast dogfights in orbit for up to 16 pilots, with a dedicated server for the tournament.',
   'Combats rapides en orbite pour 16 pilotes, avec un serveur dédié.', 16, 1, '20240131', 1),
  ('pixel-kart', 'Pixel Kart', 'PXK-1234-5678', '2021', 'Kurve & Co.', 0.68,
   'Rasante Rennen auf acht Pisten, mit geteiltem Bildschirm und Bananenschalen.',
   'Racing on eight tracks, split screen and banana peels included.',
   'Courses folles sur huit pistes.', 8, 0, '20230915', 2),
  ('tiny-tactics', 'Tiny Tactics', 'TNT-0001-0002', '2017', 'Feldherr Games', 0.000000953,
   'Rundenbasierte Taktik im Miniaturformat für vier Feldherren.',
   'Turn-based tactics in miniature for four generals.',
   'Tactique au tour par tour en miniature.', 4, 0, '20220301', 3),
  ('goal-rush', 'Goal Rush', 'GRS-2020-0620', '2020', 'Anstoß Studios', NULL,
   'Arcade-Fußball ohne Abseits: wer zuerst zehn Tore schießt, gewinnt.',
   'Arcade football without offside: the first to ten goals wins.',
   'Football arcade sans hors-jeu.', NULL, 0, '20240620', 4),
  ('solo-quest', 'Solo Quest', 'SLQ-1111-1111', '2015', 'Einsiedler Verlag', 1.0,
   'Ein Abenteuer für einen Spieler, für die Pause zwischen zwei Turnierrunden.',
   'A single-player adventure for the break between two tournament rounds.',
   'Une aventure pour un seul joueur.', 1, 0, '20211111', 5),
  ('aether-arena', 'Äther Arena', 'ATH-2023-0105', '2023', 'Nebula Works', 3.25,
   'Geschicklichkeit in der Schwerelosigkeit: 32 Spieler, ein Ball, keine Schwerkraft.',
   'Skill in zero gravity: 32 players, one ball, no gravity.',
   'Adresse en apesanteur : 32 joueurs, un ballon.', 32, 0, '20250105', 6),
  ('block-builders', 'Block Builders', 'BLB-0202-2020', '2020', 'Feldherr Games', 0.0009765625,
   'Baut zu zweit eine Stadt aus Blöcken, Stein auf Stein.',
   'Build a city of blocks together, brick by brick.',
   'Construisez une ville à deux.', 2, 0, '20200202', 3);
